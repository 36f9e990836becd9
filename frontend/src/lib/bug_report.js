// What a problem report gets from the page itself: the window's last errors
// (kept from the moment the window runs), where the user was and the
// screen. The report is assembled and delivered by the desktop program; the
// functions here never throw, so reporting a problem cannot cause another.

import { invoke } from './host.js';
import { windowAnalytics } from './analytics.js';

const capture = (name, props) => windowAnalytics().captureEvent(name, props);

const RING_SIZE = 40;
const VALUE_LIMIT = 2000;
const CONSOLE_ARG_LIMIT = 500;
const LOG_LIMIT = 4000;

/**
 * A recorded value as text, cut to `limit` characters with a mark saying
 * how many were left out.
 * @param {unknown} value
 * @param {number} limit
 */
export function limitText(value, limit = VALUE_LIMIT) {
  let text;
  if (typeof value === 'string') text = value;
  else if (value instanceof Error) text = `${value.name}: ${value.message}`;
  else {
    try {
      text = JSON.stringify(value);
    } catch {
      text = undefined;
    }
    if (typeof text !== 'string') text = String(value);
  }
  if (text.length > limit) text = `${text.slice(0, limit)}…[${text.length - limit} chars elided]`;
  return text;
}

function ringHolder() {
  const w = /** @type {any} */ (globalThis.window ?? globalThis);
  return w;
}

/** @returns {Array<{ts: number, kind: string, message: string, stack?: string, source?: string}>} */
function ring() {
  const w = ringHolder();
  if (!Array.isArray(w.__TARNWICK_ERROR_RING__)) w.__TARNWICK_ERROR_RING__ = [];
  return w.__TARNWICK_ERROR_RING__;
}

function record(entry) {
  const r = ring();
  r.push({ ts: Date.now(), ...entry });
  while (r.length > RING_SIZE) r.shift();
}

/**
 * Records this window's uncaught errors, unhandled promise rejections and
 * console errors (the last 40). Once per window; later calls do nothing.
 */
export function installErrorRing() {
  const w = ringHolder();
  if (w.__TARNWICK_ERROR_RING_INSTALLED__) return;
  w.__TARNWICK_ERROR_RING_INSTALLED__ = true;
  ring();
  if (typeof w.addEventListener === 'function') {
    w.addEventListener('error', (/** @type {any} */ e) => {
      const entry = {
        kind: 'error',
        message: limitText(e?.message || e?.error || 'unknown error')
      };
      if (e?.error?.stack) entry.stack = limitText(e.error.stack);
      if (e?.filename) entry.source = `${e.filename}:${e.lineno ?? 0}:${e.colno ?? 0}`;
      record(entry);
    });
    w.addEventListener('unhandledrejection', (/** @type {any} */ e) => {
      const entry = { kind: 'unhandledrejection', message: limitText(e?.reason) };
      if (e?.reason instanceof Error && e.reason.stack) entry.stack = limitText(e.reason.stack);
      record(entry);
    });
  }
  const original = console.error;
  console.error = (...args) => {
    try {
      record({ kind: 'console', message: args.map((a) => limitText(a, CONSOLE_ARG_LIMIT)).join(' ') });
    } catch {
      // Recording must never stop the message itself.
    }
    original.apply(console, args);
  };
}

/** A copy of the window's recorded problems, oldest first. */
export function errorRingSnapshot() {
  return ring().map((e) => ({ ...e }));
}

/**
 * Writes a line into the desktop program's own log.
 * @param {string} level "error", "warn" or anything else for info
 * @param {string} scope
 * @param {string} message
 */
export function frontendLog(level, scope, message) {
  let text = String(message ?? '');
  if (text.length > LOG_LIMIT) text = `${text.slice(0, LOG_LIMIT)}…`;
  if (level === 'error') console.warn(`[${scope}] ${text}`);
  return invoke('frontend_log', { level, scope, message: text }).then(
    () => undefined,
    () => undefined
  );
}

/** What the page knows about where the report was made. */
export function pageContext(surface, extra = {}) {
  const w = /** @type {any} */ (globalThis.window ?? {});
  const scr = w.screen ?? {};
  return {
    surface,
    route: w.location?.pathname ?? '',
    language: w.navigator?.language ?? globalThis.navigator?.language ?? '',
    screen: {
      width: scr.width ?? 0,
      height: scr.height ?? 0,
      dpr: w.devicePixelRatio ?? 1,
      inner_width: w.innerWidth ?? 0,
      inner_height: w.innerHeight ?? 0
    },
    reported_at: new Date().toISOString(),
    console_errors: errorRingSnapshot(),
    ...extra
  };
}

/** The desktop program's preview of the report it would send. */
export function previewBugReport(description, source, extra = {}) {
  return invoke('bug_report_collect', {
    description: description ?? '',
    source,
    context: pageContext(source, extra)
  });
}

/**
 * Sends the report; never throws. A failure answers a result whose `sent`
 * is false and whose `error` says why.
 */
export async function sendBugReport(reportId, description, source, extra = {}) {
  await frontendLog('info', 'bug-report', `send requested from ${source}`);
  let result;
  try {
    result = await invoke('bug_report_send', {
      reportId: reportId ?? null,
      description: description ?? '',
      source,
      context: pageContext(source, extra)
    });
  } catch (e) {
    const error = limitText(e);
    await frontendLog('error', 'bug-report', `invoke failed (${source}): ${error}`);
    return {
      report_id: reportId ?? '',
      sent: false,
      error,
      saved_path: null,
      bytes: 0,
      messages: 0,
      expected_messages: 0,
      ticket_id: null
    };
  }
  try {
    const messages = Number(result?.messages) || 0;
    const expected = Number(result?.expected_messages) || 0;
    capture('bug_report_result', {
      source,
      sent: result?.sent === true,
      bytes: Number(result?.bytes) || 0,
      messages,
      expected_messages: expected,
      complete: messages >= expected,
      has_description: String(description ?? '').trim() !== ''
    });
  } catch {
    // Analytics never change what the caller gets.
  }
  return result;
}

/** Opens the folder with the local copies of reports. */
export async function openBugReportFolder() {
  try {
    await invoke('bug_report_open_folder');
  } catch (e) {
    console.warn('could not open the bug report folder', e);
  }
}

/** 1023 B, 1 KB, 1.0 MB. */
export function formatBytes(count) {
  if (count < 1024) return `${count} B`;
  if (count < 1024 * 1024) return `${Math.round(count / 1024)} KB`;
  return `${(count / (1024 * 1024)).toFixed(1)} MB`;
}
