// Addresses a user gives in answer to an invitation to bring friends along:
// counted once per page load, so the invitation's thread can tell whether it
// was answered with names to invite.

const EMAIL = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g;

export const INVITE_SOURCE = 'referral_invite';

/** True when the conversation on screen holds the invitation. */
export function invited(messages) {
  return (messages ?? []).some((m) => m?.role === 'assistant' && m.source === INVITE_SOURCE);
}

/** The distinct addresses in `text`, lower-cased, in the order first given. */
export function emailsIn(text) {
  const seen = [];
  for (const m of String(text ?? '').match(EMAIL) ?? []) {
    const e = m.toLowerCase();
    if (!seen.includes(e)) seen.push(e);
  }
  return seen;
}

/**
 * The once-per-load check: `check(messages, text)` answers the event's
 * fields when the invitation is on screen and the text names addresses,
 * and null otherwise; after one answer it always answers null.
 */
export function referralCheck() {
  let done = false;
  return (messages, text) => {
    if (done || !invited(messages)) return null;
    const emails = emailsIn(text);
    if (!emails.length) return null;
    done = true;
    return { email_count: emails.length, emails };
  };
}

/**
 * The onboarding's first exchange answers only in the welcome's own thread
 * before the user said anything there.
 */
export function firstExchangeMayAnswer(messages) {
  const list = messages ?? [];
  return list[0]?.source === 'welcome' && !list.some((m) => m?.role === 'user');
}

/** The written answer, when `text` is the question it was written for. */
export function scriptedAnswer(exchange, text) {
  const q = typeof exchange?.question === 'string' ? exchange.question.trim().toLowerCase() : '';
  const reply = typeof exchange?.reply === 'string' ? exchange.reply : '';
  if (!q || !reply.trim()) return null;
  return String(text ?? '').trim().toLowerCase() === q ? reply : null;
}
