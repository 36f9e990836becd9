// The staged mail of the practice-rewrite replay, and one practice rewrite
// as the replay waits for it: the desktop program streams the reply on a
// channel; the replay gives up after 7 s without a first piece of text and
// after 30 s in all.

export const STAGED_MAIL = Object.freeze({
  senderName: 'Vorid Berg',
  firstName: 'Vorid',
  address: 'vorid@harrowgate-studio.example',
  subject: 'Potential project',
  body: 'Hi! Tomas recommended you. Before we book a call, could you tell me a little about yourself and what you do?\n\nBest,\nVorid'
});

export const STAGED_CONTEXT = [
  'Gmail thread',
  `From: ${STAGED_MAIL.senderName} <${STAGED_MAIL.address}>`,
  `Subject: ${STAGED_MAIL.subject}`,
  '',
  STAGED_MAIL.body
].join('\n');

export const FIRST_INSTRUCTION = 'tell her who I am and what I do';
export const EDIT_INSTRUCTION = 'make it more casual and expand on my experience';

/**
 * Runs `practice_rewrite` once. Resolves with {outcome, text}: outcome `ok`
 * on `done`, `error` on `error` or a failed call, `timeout` when no text came
 * within 7 s or nothing finished within 30 s; later events are ignored.
 * `wait(ms, fn)` schedules a timer (the page's own, so that it stops with it).
 */
export function runPractice({ call, Channel, wait, text, context, instruction, firstTokenMs = 7000, totalMs = 30000 }) {
  return new Promise((resolve) => {
    let done = false;
    let got = '';
    let first = false;
    const settle = (outcome) => {
      if (done) return;
      done = true;
      resolve({ outcome, text: got });
    };
    const channel = new Channel((m) => {
      if (done || !m || typeof m !== 'object') return;
      if (m.type === 'token' && typeof m.text === 'string') {
        first = true;
        got += m.text;
      } else if (m.type === 'done') settle('ok');
      else if (m.type === 'error') settle('error');
    });
    wait(firstTokenMs, () => {
      if (!first) settle('timeout');
    });
    wait(totalMs, () => settle('timeout'));
    Promise.resolve(call('practice_rewrite', { text, context, instruction, channel })).catch(() => settle('error'));
  });
}

// The small Tarnwick that works in the staged reply box: while edit mode is
// open it wanders along the top of the box, one step every 2.6 s.
export const SPRITE_STEP_MS = 2600;
export const SPRITE_FIRST_MS = 60;
const GOLDEN_ANGLE = 2.399963;

/**
 * Step `k` of the wandering sprite in a reply box `boxWidth` wide (null or 0
 * when it cannot be measured): {x, y, facing}, x and y in pixels from the
 * box's top-left corner (y up is negative). It faces right unless it moved
 * left of `prevX`.
 */
export function spriteStep(k, boxWidth, prevX = null) {
  const w = Math.max(200, (boxWidth > 0 ? boxWidth : 480) - 90);
  const angle = k * GOLDEN_ANGLE;
  const x = (Math.sin(angle) * 0.5 + 0.5) * w;
  const y = -(Math.cos(1.7 * angle) * 0.5 + 0.5) * 26;
  return { x, y, facing: prevX === null || x >= prevX ? 'right' : 'left' };
}

/** Where a leaving sprite goes: facing right, 330 px further on. */
export function spriteLeaving(s) {
  return { ...s, x: s.x + 330, facing: 'right' };
}

// The longest a scene's fade may take before the next step runs anyway,
// and the longest two frames may take (a hidden page draws none).
const FADE_LIMIT_MS = 1800;
const FRAMES_LIMIT_MS = 300;

function transitionMs(el) {
  try {
    const cs = getComputedStyle(el);
    const list = (v) => String(v || '0s').split(',').map((t) => (t.trim().endsWith('ms') ? parseFloat(t) : parseFloat(t) * 1000) || 0);
    const d = list(cs.transitionDuration);
    const delay = list(cs.transitionDelay);
    return Math.max(0, ...d.map((x, i) => x + (delay[i % delay.length] ?? 0)));
  } catch {
    return 0;
  }
}

/**
 * Resolves once a scene's fade-out is over: after both `minMs` and the end
 * of the element's opacity transition (at most 1.8 s; at once when it has
 * none), then two more animation frames (at most 300 ms). `wait(ms)` is the
 * page's timer; `frame(cb)` its animation frame.
 */
export async function afterFade(element, { wait, frame = (cb) => requestAnimationFrame(cb), minMs = 650 }) {
  const faded = new Promise((resolve) => {
    if (!element || transitionMs(element) === 0) return resolve();
    const done = (e) => {
      if (e && (e.target !== element || e.propertyName !== 'opacity')) return;
      element.removeEventListener('transitionend', done);
      resolve();
    };
    element.addEventListener('transitionend', done);
    wait(FADE_LIMIT_MS).then(() => done());
  });
  await Promise.all([wait(minMs), faded]);
  await Promise.race([new Promise((r) => frame(() => frame(r))), wait(FRAMES_LIMIT_MS)]);
}
