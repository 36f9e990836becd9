import { describe, it, expect } from 'vitest';
import { mountAquariumHost } from './host.js';
import { dockForPosition } from './dock.js';

// The program as the adaptor sees it: commands answered from a table (a
// function is called, an Error is thrown), events fired by the test, and
// every call, event sent and warning kept in order.
function program(answers = {}) {
  const calls = [];
  const sent = [];
  const warned = [];
  const listeners = new Map();
  const invoke = async (name, args) => {
    calls.push([name, args]);
    const a = answers[name];
    if (a instanceof Error) throw a;
    return typeof a === 'function' ? a(args) : (a ?? null);
  };
  const on = (name, cb) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(cb);
    return () => listeners.get(name).delete(cb);
  };
  const fire = (name, payload) => {
    for (const cb of [...(listeners.get(name) ?? [])]) cb({ event: name, payload });
  };
  const listening = () => [...listeners.values()].reduce((n, s) => n + s.size, 0);
  const env = {
    invoke,
    on,
    send: async (name, payload, opts) => sent.push([name, payload, opts?.from ?? null]),
    analytics: (name, props) => sent.push(['analytics', name, props]),
    copy: async () => {},
    chips: { current: () => [], refresh: async () => null },
    textSize: () => '137',
    pushToOpen: () => true,
    voiceStored: () => false,
    warn: (text) => warned.push(text),
    wait: async () => {},
    now: () => 100_000_000
  };
  return { env, calls, sent, warned, fire, listening };
}

// A page that records every setter the adaptor calls, in order.
function pageRecorder() {
  const seen = [];
  const page = {};
  for (const name of ['setScreen', 'setDock', 'setHidden', 'setHiddenUntil', 'setStackShare', 'setTextScale', 'setPushToOpen', 'setHost', 'setSession', 'open', 'place', 'close', 'hide', 'setWindowOpen', 'setActivity'])
    page[name] = (...args) => seen.push([name, ...args]);
  return { page, seen };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const SCREEN = { width: 1000, height: 1500, display: 'DP-1', notch: null, menuBar: 0 };
const names = (seen) => seen.map(([n]) => n);

describe('the aquarium host adaptor', () => {
  it('mounts in order: screen, glass, the saved dock and preferences, the host, the session with its notes, the window', async () => {
    const p = program({
      aquarium_screen: SCREEN,
      aquarium_glass_supported: { lens: true, bubbles: false },
      aquarium_dock_get: { kind: 'edge', side: 'left', at: 500, ref: { width: 1000, height: 1000, notch: false }, hidden: true, hiddenUntil: 5_000_000, stackShare: 2 },
      aquarium_notes_get: [
        { id: 'h', text: 'The memory service stopped', source: 'health', receivedAt: 99_900_000 },
        { id: 'b', text: 'Your brief is ready', source: 'morning_brief', receivedAt: 99_800_000 },
        { id: 'old', text: 'Stale', source: 'tip', receivedAt: 1 }
      ],
      health_confirmed_ok: true,
      aquarium_window_visible: true
    });
    const { page, seen } = pageRecorder();
    const stop = mountAquariumHost(page, p.env);
    await settle();
    await settle();
    expect(names(seen.filter(([n]) => n !== 'setActivity'))).toEqual([
      'setScreen',
      'setDock',
      'setHidden',
      'setHiddenUntil',
      'setStackShare',
      'setTextScale',
      'setPushToOpen',
      'setHost',
      'setSession',
      'setWindowOpen'
    ]);
    const byName = Object.fromEntries(seen.map(([n, ...a]) => [n, a]));
    expect(byName.setScreen).toEqual([SCREEN]);
    expect(byName.setDock).toEqual([{ kind: 'edge', side: 'left', at: 500 }, { width: 1000, height: 1000, notch: false }]);
    expect(byName.setHidden).toEqual([true]);
    expect(byName.setHiddenUntil).toEqual([5_000_000]);
    // A share past the range starts at a third again; 137 % is 135 %.
    expect(byName.setStackShare).toEqual([1 / 3]);
    expect(byName.setTextScale).toEqual([1.35]);
    expect(byName.setPushToOpen).toEqual([true]);
    expect(byName.setWindowOpen).toEqual([true]);
    const [host] = byName.setHost;
    expect(host.glassKinds).toEqual({ lens: true, bubbles: false });
    expect(typeof host.glass).toBe('function');
    // The health note went once the program said it is well; the hour-old
    // note expired while the drop was away; what is left is kept.
    const [session] = byName.setSession;
    expect(session.waiting().map((n) => n.id)).toEqual(['b']);
    const saves = p.calls.filter(([n]) => n === 'aquarium_notes_set').map(([, a]) => a.notes.map((n) => n.id));
    expect(saves.at(-1)).toEqual(['b']);
    expect(p.sent.filter(([k]) => k === 'analytics')).toEqual([
      ['analytics', 'aquarium_unread_expired', { surface: 'drop', source: 'tip', tier: 'tip', while_closed: true }]
    ]);
    stop();
    expect(p.listening()).toBe(0);
  });

  it('without anything saved or answered it falls back: no glass, no dock, the chat window closed; a place picked before is taken', async () => {
    const p = program({
      aquarium_screen: SCREEN,
      aquarium_glass_supported: new Error('no renderer'),
      aquarium_dock_get: new Error('unreadable'),
      aquarium_notes_get: new Error('permission denied'),
      companion_chat_get_position: 'bottom-left',
      health_confirmed_ok: new Error('down'),
      aquarium_window_visible: new Error('gone')
    });
    const { page, seen } = pageRecorder();
    mountAquariumHost(page, p.env);
    await settle();
    await settle();
    const byName = Object.fromEntries(seen.map(([n, ...a]) => [n, a]));
    expect(byName.setDock).toEqual([null, null]);
    expect(byName.setHidden).toEqual([false]);
    expect(byName.setHiddenUntil).toEqual([null]);
    expect(byName.place).toEqual([dockForPosition('bottom-left', SCREEN)]);
    expect(byName.setWindowOpen).toEqual([false]);
    expect(byName.setHost[0].glassKinds).toEqual({ lens: false, bubbles: false });
    expect(byName.setHost[0].glass).toBe(undefined);
    expect(p.warned).toEqual(["aquarium: Couldn't read waiting messages: permission denied"]);
  });

  it('turns the program\'s events into the page\'s setters and the session\'s changes, and stops hearing them once unmounted', async () => {
    const p = program({ aquarium_screen: SCREEN, chat_history_get: null });
    const { page, seen } = pageRecorder();
    const stop = mountAquariumHost(page, p.env);
    await settle();
    await settle();
    const session = seen.find(([n]) => n === 'setSession')[1];
    seen.length = 0;
    p.fire('tarnwick:message', { id: 'n1', text: 'Standup in 5', source: 'meeting_prep' });
    p.fire('aquarium:open', { prefill: 'Hi', autoSend: true, attachment: 'quoted', attachmentPrivate: true, source: 'inline', extra: 1 });
    p.fire('tarnwick:onboarding-peek-unlock', { unlocked: true, prefill: '  ' });
    p.fire('tarnwick:onboarding-peek-unlock', { unlocked: true, prefill: 'What did I read?' });
    p.fire('tarnwick:position-picked', { chosen: false, position: 'left' });
    p.fire('tarnwick:position-picked', { chosen: true, position: 'bottom-right' });
    p.fire('tarnwick:panel-position', 'nowhere');
    p.fire('tarnwick:panel-position', 'left');
    p.fire('aquarium:close', null);
    p.fire('tarnwick:aquarium-text-size', 160);
    p.fire('tarnwick:aquarium-push-to-open', false);
    p.fire('tarnwick:aquarium-hide', true);
    p.fire('aquarium:window', true);
    expect(seen).toEqual([
      ['open', { prefill: 'Hi', autoSend: true, attachment: 'quoted', attachmentPrivate: true, source: 'inline' }],
      ['open', { prefill: 'What did I read?', replyTo: 'welcome', autoSend: false, source: 'onboarding' }],
      ['place', dockForPosition('bottom-right', SCREEN)],
      ['place', dockForPosition('left', SCREEN)],
      ['close'],
      ['setTextScale', 1.5],
      ['setPushToOpen', false],
      ['hide', true],
      ['setWindowOpen', true]
    ]);
    expect(session.note).toMatchObject({ id: 'n1', text: 'Standup in 5', tier: 'urgent' });
    // A thread the drop saved itself is not read again; another window's is.
    p.fire('tarnwick:thread-updated', { id: 't1', from: 'drop' });
    p.fire('tarnwick:thread-updated', { id: 't2', from: 'c0ffee' });
    await settle();
    expect(p.calls.filter(([n]) => n === 'chat_history_get')).toEqual([['chat_history_get', { id: 't2' }]]);
    // Delete all data empties the waiting notes, and that is kept.
    p.fire('tarnwick:chat-history-wiped', null);
    await settle();
    expect(session.waiting()).toEqual([]);
    expect(p.calls.filter(([n]) => n === 'aquarium_notes_set').at(-1)).toEqual(['aquarium_notes_set', { notes: [] }]);
    stop();
    expect(p.listening()).toBe(0);
    seen.length = 0;
    p.fire('aquarium:close', null);
    expect(seen).toEqual([]);
  });

  it('gives the page a host whose every operation is its command, and whose failures are logged or answered with defaults', async () => {
    const p = program({
      aquarium_screen: SCREEN,
      aquarium_glass_supported: { lens: false, bubbles: true },
      aquarium_dock_set: new Error('disk full'),
      aquarium_window_open: new Error('no window'),
      seconds_since_last_input: 7,
      aquarium_away: true,
      aquarium_elsewhere: new Error('x'),
      aquarium_follow: { width: 1920, height: 1080, display: 'HDMI-1', menuBar: 0 },
      'plugin:menu|popup': 'hide'
    });
    const { page, seen } = pageRecorder();
    mountAquariumHost(page, p.env);
    await settle();
    await settle();
    const host = seen.find(([n]) => n === 'setHost')[1];
    p.calls.length = 0;
    const away = [];
    host.onAway((a) => away.push(a));
    host.setHitRects([{ x: 1, y: 2, w: 3, h: 4 }]);
    host.setWatchRects([]);
    host.setCapture(true);
    host.setChatOpen(false);
    host.focus();
    host.blur();
    host.blur(false);
    host.openDashboard();
    host.openDashboard('memory');
    host.focusWindow();
    host.quit();
    host.glass([{ id: 'float' }]);
    await settle();
    expect(p.calls).toEqual([
      ['aquarium_away', {}],
      ['aquarium_set_hit_rects', { rects: [{ x: 1, y: 2, w: 3, h: 4 }] }],
      ['aquarium_set_watch_rects', { rects: [] }],
      ['aquarium_set_capture', { on: true }],
      ['aquarium_set_chat_open', { open: false }],
      ['aquarium_focus', {}],
      ['aquarium_blur', { returnFocus: true }],
      ['aquarium_blur', { returnFocus: false }],
      ['open_settings_window', { page: 'home' }],
      ['open_settings_window', { page: 'memory' }],
      ['aquarium_window_focus', {}],
      ['quit_app', {}],
      ['aquarium_glass', { items: [{ id: 'float' }] }]
    ]);
    expect(away).toEqual([true]);

    p.calls.length = 0;
    host.saveDock({ kind: 'corner', corner: 'tl' }, { width: 1000, height: 1500, notch: false }, false, 0.5, 123);
    await host.openWindow('t9', { x: 1, y: 2, w: 3, h: 4 });
    await settle();
    expect(p.calls).toEqual([
      ['aquarium_dock_set', { dock: { kind: 'corner', corner: 'tl', hidden: false, stackShare: 0.5, ref: { width: 1000, height: 1500, notch: false } } }],
      ['aquarium_window_open', { thread: 't9', anchor: { x: 1, y: 2, w: 3, h: 4 } }]
    ]);
    expect(p.sent).toContainEqual(['tarnwick:aquarium-hidden', false, '/aquarium']);
    expect(p.warned).toEqual(['aquarium: dock not saved: disk full', 'aquarium: window not opened: no window']);

    // The chime rings for a user at the keyboard in the last two minutes only, at the tier's volume.
    p.calls.length = 0;
    expect(host.chime('daily', 119)).toBe(true);
    expect(host.chime('urgent', 120)).toBe(false);
    await settle();
    expect(p.calls).toEqual([['play_nudge_cue', { volume: 0.75 }]]);
    expect(await host.idleSeconds()).toBe(7);

    // The menu: open for the host while it shows, the choice once it closed.
    p.calls.length = 0;
    expect(await host.menu([{ id: 'hide', text: 'Hide' }])).toBe('hide');
    expect(p.calls).toEqual([
      ['aquarium_set_menu_open', { open: true }],
      ['plugin:menu|popup', { items: [{ id: 'hide', text: 'Hide' }] }],
      ['aquarium_set_menu_open', { open: false }]
    ]);

    // Elsewhere fails as false; following to a new display passes its screen on.
    expect(await host.elsewhere()).toBe(false);
    expect(await host.follow(true)).toEqual({ width: 1920, height: 1080, display: 'HDMI-1', notch: null, menuBar: 0 });
    expect(seen.filter(([n]) => n === 'setScreen').at(-1)).toEqual(['setScreen', { width: 1920, height: 1080, display: 'HDMI-1', notch: null, menuBar: 0 }]);
  });

  it('a failing menu is logged and chooses nothing', async () => {
    const p = program({ aquarium_screen: SCREEN, 'plugin:menu|popup': new Error('no menu') });
    const { page, seen } = pageRecorder();
    mountAquariumHost(page, p.env);
    await settle();
    await settle();
    const host = seen.find(([n]) => n === 'setHost')[1];
    expect(await host.menu([])).toBe(null);
    expect(p.warned).toEqual(['aquarium: menu failed: no menu']);
    expect(p.calls.filter(([n]) => n === 'aquarium_set_menu_open').map(([, a]) => a.open)).toEqual([true, false]);
  });
});
