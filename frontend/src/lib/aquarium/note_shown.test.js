import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { createNoteShow } from './note_shown.js';
import { sinkMs } from './stack.js';

// A page, a session and a host that keep what they are told. The hold runs
// on a clock the test steps by hand.
function harness(state = {}) {
  const told = [];
  const s = { shown: null, sinking: false, open: false, parked: false, dragging: false, paused: false, windowOpen: false, elsewhere: false, ...state };
  const session = {
    note: null,
    messages: [],
    noteEvent: (name, n, props) => told.push(['event', name, n.id, props ?? null]),
    foldNote: (later) => told.push(['fold', later]),
    dismiss: (n) => told.push(['dismiss', n.id]),
    threadFor: async (n) => `thread-of-${n.id}`,
    replyTo: async (n) => told.push(['replyTo', n.id])
  };
  const host = {
    idle: 0,
    elsewhere: async () => s.elsewhere,
    idleSeconds: async () => host.idle,
    chime: (tier, idle) => (told.push(['chime', tier, idle]), true),
    focus: () => told.push(['focus']),
    blur: (back) => told.push(['blur', back]),
    runMessageAction: (a) => told.push(['action', a]),
    openDashboard: (page) => told.push(['dashboard', page])
  };
  const timers = [];
  let now = 0;
  const clock = {
    now: () => now,
    setTimeout: (f, ms) => (timers.push({ f, at: now + ms }), timers.length),
    clearTimeout: (id) => timers[id - 1] && (timers[id - 1].f = null)
  };
  const tickHold = async () => {
    const due = timers.filter((t) => t.f).sort((a, b) => a.at - b.at)[0];
    if (!due) return false;
    now = due.at;
    const f = due.f;
    due.f = null;
    await f();
    return true;
  };
  const page = {
    shown: () => s.shown,
    setShown: (n) => (s.shown = n),
    sinking: () => s.sinking,
    setSinking: (v) => (s.sinking = v),
    session: () => session,
    host: () => host,
    open: () => s.open,
    parked: () => s.parked,
    dragging: () => s.dragging,
    paused: () => s.paused,
    reduced: () => false,
    windowOpen: () => s.windowOpen,
    following: () => null,
    follow: async (now) => told.push(['follow', now]),
    openWindow: (thread, trigger) => told.push(['window', thread, trigger]),
    openComposer: () => told.push(['composer']),
    record: (name, props) => told.push(['record', name, props]),
    moved: () => told.push(['moved'])
  };
  const notes = createNoteShow(page, clock);
  return { notes, s, session, host, told, tickHold };
}

const note = (id, text = 'One.|||Two.', extra = {}) => ({ id, text, tier: 'daily', source: 'agent', ...extra });
// What a press lands on: inside a button (or link) or on the text.
class Target {
  constructor(onButton) {
    this.onButton = onButton;
  }
  closest(selector) {
    return this.onButton && selector === 'button, a' ? this : null;
  }
}

describe('the note shown beside the drop', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    vi.stubGlobal('Element', Target);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('shows a new note of the session once, chiming for a user at the computer', async () => {
    const { notes, s, session, told } = harness();
    const n = note('a');
    session.note = n;
    notes.follow(n);
    notes.follow(n);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.shown).toBe(n);
    expect(told.filter((t) => t[0] === 'chime')).toEqual([['chime', 'daily', 0]]);
    expect(told.find((t) => t[1] === 'nudge_card_shown')[3]).toMatchObject({ beats: 2, present: true, chimed: true, from_unread: false });
  });

  it('folds a note straight into the unread ones while the composer is open or a reply is parked', async () => {
    for (const state of [{ open: true }, { parked: true }]) {
      const { notes, s, session, told } = harness(state);
      session.note = note('a');
      notes.follow(session.note);
      expect(told).toEqual([['fold', true]]);
      expect(s.shown).toBeNull();
    }
  });

  it('first follows the user to the display they are on, unless it was brought up from the unread ones', async () => {
    const a = harness({ elsewhere: true });
    a.session.note = note('a');
    a.notes.follow(a.session.note);
    await vi.advanceTimersByTimeAsync(0);
    expect(a.told[0]).toEqual(['follow', true]);
    expect(a.s.shown?.id).toBe('a');

    const b = harness({ elsewhere: true });
    b.session.note = note('b');
    b.notes.fromUnread();
    b.notes.follow(b.session.note);
    await vi.advanceTimersByTimeAsync(0);
    expect(b.told.some((t) => t[0] === 'follow')).toBe(false);
    expect(b.told.find((t) => t[1] === 'nudge_card_shown')[3]).toMatchObject({ from_unread: true });
  });

  it('dismissed, its beats sink first and the session drops it once they are down; a second press meanwhile does nothing', async () => {
    const { notes, s, session, told } = harness();
    const n = note('a');
    session.note = n;
    notes.follow(n);
    await vi.advanceTimersByTimeAsync(0);
    notes.dismiss();
    notes.dismiss();
    expect(s.sinking).toBe(true);
    expect(told.filter((t) => t[0] === 'dismiss')).toEqual([]);
    await vi.advanceTimersByTimeAsync(sinkMs(2, false) + 40);
    expect(s.sinking).toBe(false);
    expect(s.shown).toBeNull();
    expect(told.filter((t) => t[1] === 'nudge_card_dismissed')).toHaveLength(1);
    expect(told.filter((t) => t[0] === 'dismiss')).toEqual([['dismiss', 'a']]);
    expect(told.at(-2)).toEqual(['moved']);
  });

  it('a sink whose note the session no longer shows leaves the session alone', async () => {
    const { notes, s, session, told } = harness();
    session.note = note('a');
    notes.follow(session.note);
    await vi.advanceTimersByTimeAsync(0);
    notes.foldShown();
    session.note = note('b');
    await vi.advanceTimersByTimeAsync(sinkMs(2, false) + 40);
    expect(s.shown).toBeNull();
    expect(told.some((t) => t[0] === 'fold')).toBe(false);
  });

  it('expires after its hold of attended seconds and folds into the unread ones; seconds away or paused do not count', async () => {
    const { notes, s, session, host, told, tickHold } = harness();
    const n = note('a', 'Short.', { tier: 'tip' });
    session.note = n;
    notes.follow(n);
    await vi.advanceTimersByTimeAsync(0);
    host.idle = 600;
    for (let i = 0; i < 5; i++) await tickHold();
    s.paused = true;
    for (let i = 0; i < 5; i++) await tickHold();
    expect(told.some((t) => t[1] === 'nudge_card_expired')).toBe(false);
    s.paused = false;
    host.idle = 0;
    while (!told.some((t) => t[1] === 'nudge_card_expired') && (await tickHold()));
    const expired = told.find((t) => t[1] === 'nudge_card_expired')[3];
    expect(expired.away_ms).toBe(5000);
    expect(expired.attended_ms).toBeGreaterThan(0);
    expect(s.sinking).toBe(true);
    await vi.advanceTimersByTimeAsync(sinkMs(1, false) + 40);
    expect(told.at(-1)).toEqual(['fold', true]);
  });

  it('a press on its text takes the keyboard once and gives it back when the note goes; a press on a button takes nothing', async () => {
    const { notes, session, told } = harness();
    session.note = note('a');
    notes.follow(session.note);
    await vi.advanceTimersByTimeAsync(0);
    notes.press({ target: new Target(true) });
    expect(told.some((t) => t[0] === 'focus')).toBe(false);
    notes.press({ target: new Target(false) });
    notes.press({ target: new Target(false) });
    expect(told.filter((t) => t[0] === 'focus')).toHaveLength(1);
    notes.stop();
    expect(told.at(-1)).toEqual(['blur', true]);
  });

  it('opened, is answered in the drop, or in the chat window on its thread when that is up', async () => {
    const drop = harness();
    drop.session.note = note('a');
    drop.notes.follow(drop.session.note);
    await vi.advanceTimersByTimeAsync(0);
    await drop.notes.reply();
    expect(drop.told.slice(-2)).toEqual([['replyTo', 'a'], ['composer']]);
    expect(drop.s.shown).toBeNull();

    const win = harness({ windowOpen: true });
    win.session.note = note('b');
    win.notes.follow(win.session.note);
    await vi.advanceTimersByTimeAsync(0);
    win.notes.press({ target: new Target(false) });
    await win.notes.reply();
    expect(win.told.slice(-3)).toEqual([['blur', false], ['event', 'nudge_card_opened', 'b', { opened_in: 'chat_window' }], ['window', 'thread-of-b', 'notification']]);
  });

  it("its button runs the note's action and dismisses it; a bubble's button records its source and dismisses nothing", async () => {
    const { notes, session, told } = harness();
    const n = note('a', 'Pay the invoice.', { cta: { label: 'Open', action: { kind: 'open_url', url: 'https://example.com' } } });
    session.note = n;
    notes.follow(n);
    await vi.advanceTimersByTimeAsync(0);
    notes.cta();
    await vi.advanceTimersByTimeAsync(0);
    expect(told).toContainEqual(['action', n.cta.action]);
    expect(told.filter((t) => t[0] === 'dismiss')).toEqual([['dismiss', 'a']]);
    expect(told.some((t) => t[0] === 'record')).toBe(false);

    told.length = 0;
    notes.ctaBubble({ id: 'm1', cta: { label: 'Settings', page: 'settings' } });
    expect(told.filter((t) => t[0] === 'record')).toHaveLength(1);
    expect(told.some((t) => t[0] === 'dismiss')).toBe(false);
  });
});
