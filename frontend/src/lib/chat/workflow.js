// The reveal of a workflow package: the report the daemon wrote about the
// user's work patterns waits in its thread until the user opens it or says
// yes, then falls in with confetti, beat by beat.
export const REVEAL_SOURCE = 'work_patterns_analysis';
export const CONFETTI_MS = 3600;
export const BEATS_AFTER_MS = 300;
export const BEAT_GAP_MS = 400;
export const FOLLOW_UP_AFTER_MS = 700;

const YES = new Set([
  'yes', 'yeah', 'yep', 'sure', 'ok', 'okay', 'y', 'yea', "let's go", 'lets go', 'do it',
  'reveal it', 'open it', 'show me', 'absolutely', 'definitely', 'go ahead'
]);

/** Whether a message says yes (case, surrounding space and a closing "!", "?" or "." aside). */
export function isYes(text) {
  const t = String(text ?? '').trim().toLowerCase().replace(/[!?.]+$/, '');
  return YES.has(t);
}

const COLOURS = ['#FF8C42', '#FFD700', '#FF6B9D', '#4ECDC4', '#C9A0FF', '#96CEB4', '#FFEAA7', '#FF6B6B'];

/** The 52 pieces of the reveal's confetti, each with its place, timing, size and shape. */
export function confettiPieces() {
  return Array.from({ length: 52 }, (_, i) => ({
    colour: COLOURS[i % 8],
    left: (i / 52) * 100 + Math.sin(2.3 * i) * 8,
    delay: (i / 52) * 2 + Math.abs(Math.sin(1.7 * i)) * 0.4,
    duration: 2.2 + Math.abs(Math.cos(0.9 * i)) * 1.5,
    size: 5 + (i % 7),
    shift: Math.sin(1.3 * i) * 70,
    round: i % 3 === 0
  }));
}

/** The report's beats, each an assistant message; the first names where it came from. */
export function reportMessages(report) {
  const parts = String(report ?? '')
    .split('|||')
    .map((b) => b.trim())
    .filter(Boolean);
  return parts.map((content, i) => ({ role: 'assistant', content, ...(i === 0 ? { source: REVEAL_SOURCE } : {}) }));
}

export const FOLLOW_UP =
  '**Put this report into the AI tool you use.** It holds what an agent needs to start building on it.\n\n' +
  '**I can set up reminders in Tarnwick** that check in on these patterns with you.\n\n' +
  '**Want them?** Just type **yes** to set those up now.';
