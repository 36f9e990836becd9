import { describe, it, expect } from 'vitest';
import { createSender } from './sender.js';

const welcomeThread = [{ role: 'assistant', content: 'Hi!', source: 'welcome' }];

// A sender over turns that only note what they were asked to do; `exchange`
// is the program's written first exchange.
function harness({ messages = [], sending = false, queue = [], revealWaiting = false, exchange = null } = {}) {
  const h = { box: { text: '', attachment: null, attachmentPrivate: false }, did: [], events: [], cleared: 0, calls: 0 };
  h.turns = {
    sending,
    queue,
    messages,
    submitNext: () => h.did.push(['next']),
    enqueue: (...a) => h.did.push(['enqueue', ...a]),
    start: (...a) => h.did.push(['start', ...a])
  };
  h.send = createSender({
    turns: h.turns,
    composer: () => h.box,
    clearComposer: () => {
      h.cleared += 1;
      h.box = { text: '', attachment: null, attachmentPrivate: false };
    },
    call: async () => {
      h.calls += 1;
      if (h.exchangeGate) await h.exchangeGate;
      if (exchange instanceof Error) throw exchange;
      return exchange;
    },
    record: (name, props) => h.events.push([name, props]),
    beforeSend: () => h.did.push(['before']),
    game: (...a) => h.did.push(['game', ...a]),
    revealWaiting: () => revealWaiting,
    reveal: (t) => h.did.push(['reveal', t]),
    scripted: (...a) => h.did.push(['scripted', ...a])
  });
  h.type = (text, attachment = null, attachmentPrivate = false) => (h.box = { text, attachment, attachmentPrivate });
  return h;
}

describe('sending a message', () => {
  it('asks for a reply with the attachment and empties the composer', async () => {
    const h = harness();
    h.type('  What is due today? ', 'selected text', true);
    await h.send();
    expect(h.did).toEqual([['before'], ['start', 'What is due today?', 'selected text', true]]);
    expect(h.cleared).toBe(1);
  });

  it('while a reply runs the message waits in the queue', async () => {
    const h = harness({ sending: true });
    h.type('And tomorrow?', 'att');
    await h.send();
    expect(h.did.at(-1)).toEqual(['enqueue', 'And tomorrow?', 'att', false]);
    expect(h.cleared).toBe(1);
  });

  it('a queued message is sent as it was queued and leaves the draft in the composer alone', async () => {
    const h = harness();
    h.type('a draft');
    await h.send({ text: 'queued one', attachment: 'a', attachmentPrivate: 1 });
    expect(h.did.at(-1)).toEqual(['start', 'queued one', 'a', true]);
    expect([h.cleared, h.box.text]).toEqual([0, 'a draft']);
  });

  it.each([
    ['nothing queued', [], [['before']]],
    ['a queue', [{ text: 'q' }], [['before'], ['next']]]
  ])('an empty composer with %s sends what waits', async (_, queue, did) => {
    const h = harness({ queue });
    h.type('   ');
    await h.send();
    expect(h.did).toEqual(did);
    expect(h.cleared).toBe(0);
  });

  it('a game phrase opens the game instead of asking for a reply', async () => {
    const h = harness();
    h.type("let's play a game", 'att');
    await h.send();
    expect(h.did.at(-1)).toEqual(['game', "let's play a game", 'att']);
    expect(h.cleared).toBe(1);
  });

  it("a yes to a waiting workflow package reveals it; any other answer is a question", async () => {
    const yes = harness({ revealWaiting: true });
    yes.type('Yes!');
    await yes.send();
    expect(yes.did.at(-1)).toEqual(['reveal', 'Yes!']);
    const other = harness({ revealWaiting: true });
    other.type('what is it?');
    await other.send();
    expect(other.did.at(-1)[0]).toBe('start');
    const notWaiting = harness();
    notWaiting.type('yes');
    await notWaiting.send();
    expect(notWaiting.did.at(-1)[0]).toBe('start');
  });
});

describe("the onboarding's first question", () => {
  const exchange = { question: 'What can you do?', reply: 'Quite a lot.' };

  it("asked first in the welcome's thread, it is answered from its written answer", async () => {
    const h = harness({ messages: welcomeThread, exchange });
    h.type('what can you do?');
    await h.send();
    expect(h.did.at(-1)).toEqual(['scripted', 'what can you do?', 'Quite a lot.']);
    expect(h.events).toEqual([['onboarding_first_question_sent', {}]]);
    expect(h.cleared).toBe(1);
  });

  it.each([
    ['another question', { messages: welcomeThread, exchange }, 'Something else', null],
    ['an unreadable exchange', { messages: welcomeThread, exchange: new Error('down') }, 'What can you do?', null],
    ['with text attached', { messages: welcomeThread, exchange }, 'What can you do?', 'att'],
    ['after the user spoke', { messages: [...welcomeThread, { role: 'user', content: 'hi' }], exchange }, 'What can you do?', null],
    ['outside the welcome', { messages: [], exchange }, 'What can you do?', null]
  ])('%s gets a reply asked for', async (_, opts, text, att) => {
    const h = harness(opts);
    h.type(text, att);
    await h.send();
    expect(h.did.at(-1)).toEqual(['start', text, att, false]);
    expect(h.events).toEqual([]);
  });

  it('a send while the written answer is asked for is dropped; a reply begun meanwhile queues the question', async () => {
    let open;
    const h = harness({ messages: welcomeThread, exchange });
    h.exchangeGate = new Promise((r) => (open = r));
    h.type('Something else');
    const first = h.send();
    await Promise.resolve();
    expect(h.calls).toBe(1);
    h.type('second');
    await h.send();
    expect(h.did).toEqual([['before']]);
    h.turns.sending = true;
    open();
    await first;
    expect(h.did.at(-1)).toEqual(['enqueue', 'Something else', null, false]);
  });
});
