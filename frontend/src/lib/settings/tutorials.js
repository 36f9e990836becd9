// The tutorials page's actions: replays of the guided tutorials, the video
// guides, and running the first-launch flow again.
import { invoke } from '../host.js';
import * as storage from '../storage.js';

export const ONBOARDING_KEYS = Object.freeze(['tarnwick-onboarding', 'tarnwick-onboarding-step']);

/**
 * The rows of the tutorials card. The "Video guides" row exists only when a
 * playlist address is configured: without one it would lead nowhere.
 */
export function tutorialRows({ playlist = null } = {}) {
  const rows = [
    {
      id: 'reps',
      title: 'Normal and Edit Mode',
      description: 'The practice mail: one rewrite, then edit mode.',
      button: 'Start',
      action: { replay: 'reps' }
    },
    {
      id: 'linkedin',
      title: 'LinkedIn tutorial',
      description: 'Video-guided reps in your own browser.',
      button: 'Start',
      action: { replay: 'linkedin' }
    }
  ];
  if (playlist) {
    rows.push({
      id: 'guides',
      title: 'Video guides',
      description: 'Short walkthroughs on YouTube.',
      button: 'Open',
      action: { open: playlist }
    });
  }
  rows.push({
    id: 'onboarding',
    title: 'Replay onboarding',
    description: 'Runs the whole first-launch flow again.',
    button: 'Replay',
    action: { onboarding: true }
  });
  return rows;
}

/** Opens an address in the user's browser; failures are ignored. */
export function openInBrowser(url, call = invoke) {
  return call('plugin:opener|open_url', { url }).catch(() => {});
}

/** Starts a tutorial replay; the desktop program opens it, failures are ignored. */
export function startReplay(tutorial, call = invoke) {
  return call('start_tutorial_replay', { tutorial }).catch(() => {});
}

/**
 * Forgets the first-launch progress kept in this window's storage, asks the
 * desktop program to run onboarding again and closes the dashboard, even
 * when the onboarding window cannot be opened.
 */
export async function replayOnboarding({ call = invoke, store = storage } = {}) {
  for (const k of ONBOARDING_KEYS) {
    try {
      store.remove(k);
    } catch {
      /* storage unavailable: nothing to forget */
    }
  }
  try {
    await call('restart_onboarding');
  } catch {
    /* the dashboard closes all the same */
  }
  await call('close_settings_window').catch(() => {});
}
