// A failure as the pages say it: what happened in words and what to do,
// with the program's or a library's own text kept as the detail behind a
// "Details" disclosure. A sentence the program wrote for the user (it
// starts with a capital letter and names no address or socket error) is
// shown as it is.
import { errorText } from './host.js';

const UNREACHABLE =
  /error sending request|connection refused|couldn'?t connect|failed to connect|could not connect|\[connect\]|econnrefused|econnreset|daemon unreachable|not reachable|unreachable|not running|broken pipe|connection reset/i;
const SLOW = /timed? ?out|deadline|time-out/i;
const TECHNICAL = /[{}<>]|\bdaemon\b|\b\d{3}:|https?:\/\/|\b(?:127\.0\.0\.1|localhost)\b|os error|errno|curl|\bHTTP\/?\d|status \d{3}|\bE[A-Z]{4,}\b|Error:|exception|undefined|null|\.(?:json|toml|txt|db|sqlite)\b/;

/** Whether a failure text is the program's own sentence for the user. */
export function isUserSentence(raw) {
  const t = String(raw ?? '').trim();
  if (t === '' || !/^[A-Z"“‘']/.test(t)) return false;
  return !UNREACHABLE.test(t) && !SLOW.test(t) && !TECHNICAL.test(t);
}

/**
 * {text, detail} for a failure `e` of the action `doing` ("load your wiki
 * pages"): the sentence to show and the technical text behind it ('' when
 * there is nothing more than the sentence).
 */
export function describeProblem(e, doing) {
  const raw = (typeof e === 'string' ? e : errorText(e)).trim();
  if (isUserSentence(raw)) return { text: raw, detail: '' };
  if (UNREACHABLE.test(raw)) {
    return {
      text: `Tarnwick's background service isn't answering, so it couldn't ${doing}. Try again in a moment.`,
      detail: raw
    };
  }
  if (SLOW.test(raw)) {
    return { text: `Tarnwick took too long to ${doing}. Try again.`, detail: raw };
  }
  return {
    text: `Tarnwick couldn't ${doing}. Try again; if it keeps happening, Report a bug sends what's needed to look into it.`,
    detail: raw
  };
}

/**
 * The sentence a page shows for a failure of its own action: the program's
 * sentence as it is, else `what` (the page's "Could not …" line) with what
 * the user can do, never the technical text, which goes to the console.
 */
export function shownError(e, what = "That didn't work.") {
  const full = (typeof e === 'string' ? e : errorText(e)).trim();
  // The daemon's status before its reason ("daemon 409: loop changed") is
  // the client's framing; the reason is what there is to say.
  const raw = UNREACHABLE.test(full) ? full : full.replace(/^daemon(?: \d{3})?:\s*/, '');
  if (raw === '') return what;
  if (isUserSentence(raw)) return raw;
  // A plain reason in words ("the extensions folder is read-only") is kept
  // after the page's own line.
  if (!UNREACHABLE.test(raw) && !SLOW.test(raw) && !TECHNICAL.test(raw)) return `${what.replace(/[.!]$/, '')}: ${raw}`;
  console.warn('failure shown in words:', raw);
  if (UNREACHABLE.test(raw)) return `${what} Tarnwick's background service isn't answering; try again in a moment.`;
  if (SLOW.test(raw)) return `${what} Tarnwick took too long; try again.`;
  return `${what} Try again; if it keeps happening, Report a bug sends what's needed to look into it.`;
}
