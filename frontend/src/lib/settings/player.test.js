import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { createPlayer, PREVIEW_DELAY_MS } from './player.js';
import { tutorialRows, replayOnboarding, ONBOARDING_KEYS } from './tutorials.js';

describe('video player', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function rig() {
    const events = [];
    const opened = [];
    const p = createPlayer({ capture: (n, props) => events.push([n, props]), opened: (s) => opened.push(s) });
    return { p, events, opened };
  }

  it('shows the preview only after the pointer rested, and never behind the player', () => {
    const { p } = rig();
    p.hover('voice-tutorial');
    vi.advanceTimersByTime(PREVIEW_DELAY_MS - 1);
    expect(p.previewShown()).toBeNull();
    p.unhover();
    vi.advanceTimersByTime(1000);
    expect(p.previewShown()).toBeNull();

    p.hover('voice-tutorial');
    vi.advanceTimersByTime(PREVIEW_DELAY_MS);
    expect(p.previewShown()).toBe('voice-tutorial');
    p.unhover();
    expect(p.previewShown()).toBeNull();

    // Opened within the delay: the pending preview is dropped.
    p.hover('voice-tutorial');
    vi.advanceTimersByTime(100);
    p.open('voice-tutorial', 'feature');
    vi.advanceTimersByTime(1000);
    expect(p.get().preview).toBeNull();
    // A preview scheduled while the player is open stays hidden.
    p.hover('voice-tutorial');
    vi.advanceTimersByTime(PREVIEW_DELAY_MS);
    expect(p.previewShown()).toBeNull();
  });

  it('opens, fails, closes and hides', () => {
    const { p, events, opened } = rig();
    p.open('mcp-tutorial', 'list');
    expect(events).toEqual([['tutorial_video_opened', { slug: 'mcp-tutorial', from: 'list' }]]);
    expect(opened).toEqual(['mcp-tutorial']);
    p.failed('voice-tutorial'); // not the open one
    expect(p.get().failed).toBeNull();
    p.failed('mcp-tutorial');
    expect(p.get()).toMatchObject({ open: 'mcp-tutorial', failed: 'mcp-tutorial' });
    // Opening again clears the failure mark.
    p.open('mcp-tutorial', 'deeplink');
    expect(p.get().failed).toBeNull();
    p.close();
    expect(p.get()).toMatchObject({ open: null, failed: null });

    p.open('mcp-tutorial', 'feature');
    p.hover('mcp-tutorial');
    p.hidden();
    vi.advanceTimersByTime(1000);
    expect(p.get()).toEqual({ open: null, failed: null, preview: null });
  });
});

describe('tutorials page actions', () => {
  it('offers the video guides only with a playlist address', () => {
    expect(tutorialRows().map((r) => r.title)).toEqual([
      'Normal and Edit Mode',
      'LinkedIn tutorial',
      'Replay onboarding'
    ]);
    const rows = tutorialRows({ playlist: 'https://p.example/l' });
    expect(rows.map((r) => r.button)).toEqual(['Start', 'Start', 'Open', 'Replay']);
    expect(rows.map((r) => r.action)).toEqual([
      { replay: 'reps' },
      { replay: 'linkedin' },
      { open: 'https://p.example/l' },
      { onboarding: true }
    ]);
  });

  it('replay onboarding forgets the progress and closes the dashboard even when the program refuses', async () => {
    const removed = [];
    const sent = [];
    const call = (cmd) => {
      sent.push(cmd);
      return cmd === 'restart_onboarding' ? Promise.reject('Command restart_onboarding not found') : Promise.resolve(null);
    };
    const store = {
      remove: (k) => {
        removed.push(k);
        if (k === ONBOARDING_KEYS[0]) throw new Error('storage gone');
      }
    };
    await replayOnboarding({ call, store });
    expect(removed).toEqual(['tarnwick-onboarding', 'tarnwick-onboarding-step']);
    expect(sent).toEqual(['restart_onboarding', 'close_settings_window']);
  });
});
