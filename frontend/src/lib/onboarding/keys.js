// The tarnwick key as the first-run flow shows it: its labels, the key code
// keyboard events give for it and for the same key on the other side, its
// key cap, and the sentences that name it. Names are this desktop's (Super,
// not the other systems' logo keys).

export const DEFAULT_KEY = 'right_shift';

const KEYS = Object.freeze({
  right_option: { long: 'AltGr', code: 'AltRight', wrong: 'AltLeft', symbol: 'AltGr', word: 'alt gr', cap: 'AltGr', name: 'AltGr' },
  left_option: { long: 'left Alt', code: 'AltLeft', wrong: 'AltRight', symbol: 'Alt', word: 'alt', cap: 'Alt', name: 'left Alt' },
  right_command: { long: 'right Super', code: 'MetaRight', wrong: 'MetaLeft', symbol: 'Super', word: 'super', cap: 'Super', name: 'right Super' },
  left_command: { long: 'left Super', code: 'MetaLeft', wrong: 'MetaRight', symbol: 'Super', word: 'super', cap: 'Super', name: 'left Super' },
  right_control: { long: 'right Control', code: 'ControlRight', wrong: 'ControlLeft', symbol: 'Ctrl', word: 'control', cap: 'Ctrl', name: 'right Ctrl' },
  left_control: { long: 'left Control', code: 'ControlLeft', wrong: 'ControlRight', symbol: 'Ctrl', word: 'control', cap: 'Ctrl', name: 'left Ctrl' },
  right_shift: { long: 'right Shift', code: 'ShiftRight', wrong: 'ShiftLeft', symbol: 'Shift', word: 'shift', cap: 'Shift', name: 'right Shift' },
  left_shift: { long: 'left Shift', code: 'ShiftLeft', wrong: 'ShiftRight', symbol: 'Shift', word: 'shift', cap: 'Shift', name: 'left Shift' },
  fn: { long: 'fn', code: 'Fn', wrong: null, symbol: 'fn', word: 'fn', cap: 'fn', name: 'fn' }
});

/** Whether the id names a key of the table. */
export function isKnownKey(id) {
  return typeof id === 'string' && Object.prototype.hasOwnProperty.call(KEYS, id);
}

/** The key's row; unknown ids read as the default key. */
export function keyInfo(id) {
  return KEYS[isKnownKey(id) ? id : DEFAULT_KEY];
}

/** The id of the same key on the other side of the keyboard, or null. */
export function otherSide(id) {
  const m = /^(left|right)_(.+)$/.exec(String(id));
  if (!m) return null;
  const other = `${m[1] === 'left' ? 'right' : 'left'}_${m[2]}`;
  return isKnownKey(other) ? other : null;
}

/** Where the key sits on a PC keyboard: the Shift keys end the bottom row of
 * letters, the Control keys sit in its corners, Alt and Super flank the
 * space bar. */
export function placeWords(id) {
  const left = String(id).startsWith('left_');
  const side = left ? 'left' : 'right';
  if (/_shift$/.test(String(id))) return `at the ${side} end of the bottom row of letters`;
  if (/_control$/.test(String(id))) return `in the bottom ${side} corner of the keyboard`;
  if (id === 'fn') return 'in the bottom row';
  return `${left ? 'to the left' : 'to the right'} of the space bar`;
}

/**
 * Tells a tap of the key on the wrong side from typing with it: that key
 * counts as a miss only once it is let go with no other key pressed while
 * it was down (Shift held for a capital letter is typing, not a miss).
 * `keydown` and `keyup` take every key event and the wrong key's code;
 * `keyup` answers whether a lone tap of it just ended.
 */
export function wrongSideTaps() {
  let down = false;
  return {
    keydown(e, wrongCode) {
      if (e.code === wrongCode) {
        if (!e.repeat) down = true;
      } else {
        down = false;
      }
    },
    keyup(e, wrongCode) {
      if (e.code !== wrongCode) return false;
      const tap = down;
      down = false;
      return tap;
    }
  };
}

/** What the user hears after pressing the key on the wrong side. */
export function wrongSideSentence(id) {
  const other = otherSide(id);
  const otherName = other ? keyInfo(other).name : 'the other key';
  return `That’s ${otherName}. Tap ${keyInfo(id).name}, ${placeWords(id)}.`;
}

/** The hint for a missed press: `reason` wrong_side, held or no_textbox, `count` from 1. */
export function missHint(reason, count, id) {
  const n = Math.min(Math.max(1, count), 3);
  const key = keyInfo(id).name;
  const table = {
    wrong_side: [
      wrongSideSentence(id),
      `Look for ${key} ${placeWords(id)}. Tap the highlighted key.`,
      `Take your time. Find the highlighted ${key} key, then tap and release it.`
    ],
    held: [
      `Tap ${key} quickly. Do not hold it.`,
      'Shorter! Tap it quickly, do not hold it down.',
      'Release the key quickly; holding it starts a different action.'
    ],
    no_textbox: [
      'No text box selected. First click where you can type.',
      `Still no text box! Click inside a text box, then press ${key}.`,
      'Click where you want to write, then try the key again.'
    ]
  };
  const rows = table[reason];
  return rows ? rows[n - 1] : '';
}

/** How the onboarding started, for its analytics: reveal, access or signin. */
export function entryOf(state) {
  if (state.signin && state.consent && !state.rep) return 'reveal';
  if (state.signin) return 'access';
  return 'signin';
}

/** The guide's corner for a practice count (placement: top right). */
export function guideSpot(count, placing = false) {
  if (placing) return 'tr';
  if (count <= 0) return 'br';
  if (count === 1) return 'bl';
  return 'tr';
}

export const AI_PROMPT = 'Can I use Tarnwick here?';

/**
 * The guide's text while the AI programs are offered. `ai`: {apps, state,
 * opening, opened, asked, failed}: `asked` when the program typed the
 * question into the opened program's field and sent it.
 */
export function aiText(ai) {
  const suffix = ai.state === 'press' ? ' Press me when done.' : '';
  if (ai.opening) return `Opening ${ai.opening}. I will ask the question for you.`;
  if (ai.opened && ai.asked) return `I asked ${ai.opened} “${AI_PROMPT}” for you. Read its answer.${suffix}`;
  if (ai.opened) return `${ai.opened} is open with a question ready. Press Enter there to send it.${suffix}`;
  if (ai.failed) return `Open ${ai.failed}. Type “${AI_PROMPT}” Then press Send.${suffix}`;
  const which = ai.apps.length === 1 ? 'the button' : 'a button';
  return `Tarnwick works with AI apps too. Press ${which} below. I will ask a question there for you.${suffix}`;
}

/**
 * What a desktop that shows no program a key on its own (Wayland) allows:
 * null elsewhere, else {shortcut, offer}: `shortcut` the desktop's own
 * shortcut that runs the rewrite once it is set up (null before), `offer`
 * whether the program can set it up there on the user's yes (GNOME).
 */
function waylandText(desktop, key) {
  if (desktop.offer)
    return `On this desktop Tarnwick cannot see ${key} in other programs. It can add a GNOME shortcut for you instead: ${desktop.offer} rewrites the text box you are in. Your other shortcuts stay as they are.`;
  return `On this desktop Tarnwick cannot see ${key} in other programs. Give it a shortcut in your desktop's keyboard settings that runs the command tarnwick --rewrite (Settings, Inline rewrite says how), then click in any text box and press it.`;
}

/**
 * The guide's text during practice. `s`: {done, hint, status, running, count,
 * offer, textShown, ai, desktop}; `id`: the tarnwick key.
 */
export function practiceText(s, id) {
  const key = keyInfo(id).name;
  // The keys that rewrite in other programs: the tarnwick key, or on a
  // Wayland desktop the shortcut made there.
  const press = s.desktop?.shortcut ? s.desktop.shortcut : `${key} {{key}}`;
  if (s.done) return 'Well done! You are ready. You can find more tutorials in Settings.';
  if (s.hint) return s.textShown ? s.hint : '';
  if (s.status) return s.textShown ? s.status : '';
  if (s.running) return '';
  if (!s.textShown) return '';
  if (s.desktop && !s.desktop.shortcut && s.count === 0) return waylandText(s.desktop, key);
  if (s.count >= 2 && s.ai && s.ai.apps.length && s.ai.state !== 'off') return aiText(s.ai);
  if (s.count >= 2)
    return `One more! Open a text editor. Type "Write a short poem about the sea", then press ${press}.`;
  if (s.count === 1) {
    if (s.offer === 'asked') return 'Nice, it works! Want to try two more?';
    return `Great! Open an email in your mail program or in webmail in your browser. Type "Reply in a friendly way", then press ${press}.`;
  }
  return `Hello! Click in any text box and press ${press}. Try it in a text editor, your browser, or any app.`;
}

/** The choices the guide offers with the text above. */
export function practiceChoices(s) {
  const ai = s.ai;
  if (!s.done && !s.hint && !s.status && !s.running && s.textShown && s.count === 0 && s.desktop?.offer && !s.desktop.shortcut)
    return [{ id: 'desktop-shortcuts', label: 'Add the shortcut', primary: true }];
  if (!s.done && !s.hint && !s.status && !s.running && s.textShown && s.count >= 2 && ai && ai.state !== 'off') {
    if (ai.opening || ai.opened || ai.failed) return [];
    return ai.apps.map((app, i) => ({ id: `ai:${app}`, label: `Open ${app}`, primary: i === 0 }));
  }
  if (!s.done && !s.hint && !s.status && !s.running && s.textShown && s.count === 1 && s.offer === 'asked') {
    return [
      { id: 'more', label: 'Yes, two more', primary: true },
      { id: 'done', label: "I'm done", primary: false }
    ];
  }
  return [];
}

/**
 * The keyboard row the demonstration shows with the tarnwick key lit: the
 * Shift row for a Shift key, else the bottom row (this desktop's names). A
 * Japanese (JIS) board has its own keys in both rows: the conversion keys
 * beside a shorter space bar, and a fourth key after the comma.
 * Each entry is {label, lit}.
 */
export function keyRow(id, jis = false) {
  const key = isKnownKey(id) ? id : DEFAULT_KEY;
  let row;
  if (key.endsWith('_shift')) {
    const letters = [['Z'], ['X'], ['C'], ['V'], ['B'], ['N'], ['M'], [',']];
    row = [['Shift', 'left_shift'], ...letters, ...(jis ? [['.'], ['/'], ['ろ']] : []), ['Shift', 'right_shift']];
  } else if (jis) {
    row = [
      ['Ctrl', 'left_control'],
      ['Super', 'left_command'],
      ['Alt', 'left_option'],
      ['無変換'],
      ['space'],
      ['変換'],
      ['かな'],
      ['Alt', 'right_option'],
      ['Ctrl', 'right_control']
    ];
  } else {
    row = [
      ['Ctrl', 'left_control'],
      ['Super', 'left_command'],
      ['Alt', 'left_option'],
      ['space'],
      ['AltGr', 'right_option'],
      ['Super', 'right_command'],
      ['Ctrl', 'right_control'],
      ['fn', 'fn']
    ];
  }
  return row.map(([label, keyId]) => ({ label, lit: keyId === key }));
}
