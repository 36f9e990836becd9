// What the guide window shows, read from the onboarding page's message, and
// the size report that fits the window around it.

const text = (v) => (typeof v === 'string' ? v.trim() : '');

/** A message as the guide shows it, whatever the page sent. */
export function readGuideMessage(raw) {
  const p = raw && typeof raw === 'object' ? raw : {};
  const choices = Array.isArray(p.choices)
    ? p.choices
        .filter((c) => c && typeof c.id === 'string' && typeof c.label === 'string')
        .map((c) => ({ id: c.id, label: c.label, primary: c.primary === true }))
    : [];
  const hint = p.keyboardHint && typeof p.keyboardHint === 'object' && typeof p.keyboardHint.label === 'string'
    ? { key: String(p.keyboardHint.key ?? ''), label: p.keyboardHint.label, windows: false, jis: p.keyboardHint.jis === true }
    : null;
  const anger = Number.isFinite(p.anger) ? Math.max(0, Math.round(p.anger)) : 0;
  return {
    msg: text(p.msg),
    choices,
    clickable: p.clickable === true,
    glow: p.glow === true,
    keycap: text(p.keycap),
    keyboardHint: hint,
    anger
  };
}

/** The message split where the key cap is drawn ("{{key}}"). */
export function splitKey(msg) {
  return String(msg).split('{{key}}');
}

/** Whether a size report says something new. */
export function fitChanged(last, next) {
  if (!last) return true;
  return ['width', 'height', 'quibX', 'quibBottom', 'align'].some((k) => last[k] !== next[k]);
}
