// One theme tracker per window: follows the system colour scheme and writes
// it to the root element's data-theme attribute. Two sources tell it of a
// change: the page's colour-scheme query, and the shell's notice that the
// window's theme changed (the desktop's theme, which the query may not see).
import { EV, on } from './events.js';

function systemTheme() {
  try {
    return window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  } catch {
    return 'light';
  }
}

const initial = typeof window !== 'undefined' ? systemTheme() : 'light';
let state = { system: initial, effective: initial };
const listeners = new Set();
let uninstallFn = null;

function write(value) {
  try {
    document.documentElement.setAttribute('data-theme', value);
  } catch {
    /* no document */
  }
}

export function subscribe(listener) {
  listeners.add(listener);
  listener(state);
  return () => listeners.delete(listener);
}

function change(value) {
  if (value === state.system) return;
  state = { system: value, effective: value };
  write(value);
  console.info(`[theme] system colour scheme is now ${value}`);
  for (const l of [...listeners]) l(state);
}

/**
 * Installs the tracker once per window; returns the function that removes it.
 * `bridge`: the host's listen, when not the page's own (tests pass theirs).
 */
export function install({ bridge = undefined } = {}) {
  if (uninstallFn) return uninstallFn;
  write(state.effective);
  console.info(`[theme] ${state.effective}`);
  let mq = null;
  const onChange = (e) => change(e.matches ? 'dark' : 'light');
  try {
    mq = window.matchMedia('(prefers-color-scheme: dark)');
    mq.addEventListener('change', onChange);
  } catch (e) {
    console.warn('[theme] colour-scheme query unavailable', e);
    mq = null;
  }
  let unlistenWindow = null;
  try {
    const listenWith = bridge ? { bridge } : {};
    unlistenWindow = on(EV.windowTheme, (e) => change(e?.payload === 'dark' ? 'dark' : 'light'), listenWith);
  } catch (e) {
    console.warn('[theme] window theme notice unavailable', e);
  }
  uninstallFn = () => {
    try {
      mq?.removeEventListener('change', onChange);
    } catch {
      /* already gone */
    }
    unlistenWindow?.();
    uninstallFn = null;
  };
  return uninstallFn;
}

export function uninstall() {
  uninstallFn?.();
}

export function setTheme(value) {
  write(value);
}
