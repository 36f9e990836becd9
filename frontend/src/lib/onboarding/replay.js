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
