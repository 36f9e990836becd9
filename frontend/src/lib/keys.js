// Key names as this desktop shows them. The key identifiers come from the
// desktop program (option/command/control name the Apple keyboard's keys);
// on this OS the Option key is Alt and the Command key is the Super (logo) key.

/** True only on the other desktop platform, whose pages keep its own key names. */
export function isMacPlatform(nav = typeof navigator !== 'undefined' ? navigator : null) {
  const p = String(nav?.platform ?? '') + ' ' + String(nav?.userAgent ?? '');
  return /mac/i.test(p) && !/like mac/i.test(p);
}

const SIDE = { left: 'Left', right: 'Right' };
const PC = { control: 'Ctrl', option: 'Alt', command: 'Super', shift: 'Shift' };
const MAC = { control: 'Control', option: 'Option', command: 'Command', shift: 'Shift' };

/** The label of a key identifier such as right_shift or left_option. */
export function keyLabel(id, mac = isMacPlatform()) {
  if (id === 'fn') return 'Fn';
  const m = /^(left|right)_(control|option|command|shift)$/.exec(String(id));
  if (!m) return String(id);
  const names = mac ? MAC : PC;
  // The right Alt key of most PC layouts is AltGr.
  if (!mac && m[1] === 'right' && m[2] === 'option') return 'AltGr';
  return `${SIDE[m[1]]} ${names[m[2]]}`;
}

/** The label of a modifier in a shortcut chord ({meta, shift, alt, control, key}). */
export function chordLabel(chord, mac = isMacPlatform()) {
  if (!chord || typeof chord !== 'object') return '';
  const parts = [];
  // The Super key leads on this desktop, as the program's own texts and the
  // README write the chord (Super+Shift+G); the other platform ends with it.
  if (chord.meta && !mac) parts.push('Super');
  if (chord.control) parts.push(mac ? 'Control' : 'Ctrl');
  if (chord.alt) parts.push(mac ? 'Option' : 'Alt');
  if (chord.shift) parts.push('Shift');
  if (chord.meta && mac) parts.push('Command');
  if (chord.key) parts.push(String(chord.key).toUpperCase());
  return parts.join('+');
}
