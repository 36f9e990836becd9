import { describe, it, expect } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  EVENTS,
  EV,
  HOST,
  BROADCAST,
  on,
  onEach,
  send,
  sendTo,
  isTargeted,
  eventsFor,
  createSessionGate,
  fromOtherWindow
} from './events.js';
import { WINDOW_ROUTES } from './windows.js';

// A stand-in bridge: records subscriptions and what the page sends.
function fakeBridge() {
  const listeners = new Map();
  const sent = [];
  return {
    sent,
    listen(name, cb) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(cb);
      return () => listeners.get(name).delete(cb);
    },
    fire(name, payload) {
      for (const cb of listeners.get(name) ?? []) cb({ event: name, payload });
    },
    count: (name) => listeners.get(name)?.size ?? 0,
    emit: (name, payload) => sent.push(['all', name, payload]),
    emitTo: (label, name, payload) => sent.push([label, name, payload])
  };
}

describe('event table', () => {
  const routes = new Set(Object.values(WINDOW_ROUTES));
  const modules = new Set(['root layout', 'auth state', 'sign-in component', 'dictation state', 'flag panel', 'service problem notice', 'theme tracker']);

  it('names follow the naming rules and every row names real senders, listeners and targets', () => {
    for (const [name, e] of Object.entries(EVENTS)) {
      expect(name).toMatch(/^(tarnwick:[a-z]+(-[a-z]+)*|aquarium(-window)?:[a-z]+(-[a-z]+)*|health-status|auth-(changed|error|pending))$/);
      expect(e.from.length).toBeGreaterThan(0);
      for (const f of e.from) expect(f === HOST || routes.has(f), `${name} from ${f}`).toBe(true);
      for (const l of e.listeners) expect(routes.has(l) || modules.has(l), `${name} heard by ${l}`).toBe(true);
      expect(e.target === BROADCAST || Object.hasOwn(WINDOW_ROUTES, e.target), `${name} to ${e.target}`).toBe(true);
      // A targeted event goes to a window whose page listens to it.
      if (e.target !== BROADCAST) expect(e.listeners).toContain(WINDOW_ROUTES[e.target]);
      expect(['object', 'boolean', 'string', 'number', 'none']).toContain(e.payload.kind);
    }
  });

  it('every name has one constant and every constant one name', () => {
    expect(Object.keys(EV)).toHaveLength(Object.keys(EVENTS).length);
    expect(new Set(Object.values(EV))).toEqual(new Set(Object.keys(EVENTS)));
    expect(EV.openSettings).toBe('tarnwick:open-settings');
    expect(EV.healthStatus).toBe('health-status');
    expect(EV.aquariumNear).toBe('aquarium:near');
    expect(EV.aquariumWindowShow).toBe('aquarium-window:show');
  });

  it('knows which events go to one window and what each page hears', () => {
    expect(isTargeted(EV.caretStatus)).toBe(true);
    expect(isTargeted(EV.onboardingGuideReady)).toBe(true);
    expect(isTargeted(EV.message)).toBe(false);
    expect(() => isTargeted('tarnwick:no-such-event')).toThrow(/unknown event/);
    expect(eventsFor('/settings')).toEqual(['tarnwick:open-settings', 'tarnwick:dashboard-hidden', 'tarnwick:magnify', 'tarnwick:aquarium-hidden']);
    expect(eventsFor('sign-in component')).toEqual(['auth-changed', 'auth-pending', 'auth-error']);
  });
});

describe('subscribing', () => {
  it('refuses a name outside the table before anything listens', () => {
    const b = fakeBridge();
    expect(() => on('tarnwick:open-setting', () => {}, { bridge: b.listen })).toThrow(/unknown event: tarnwick:open-setting/);
    expect(() => on('toString', () => {}, { bridge: b.listen })).toThrow(/unknown event/);
    // A bad name among several leaves none of them subscribed.
    expect(() =>
      onEach({ [EV.openSettings]: () => {}, 'tarnwick:nope': () => {} }, { bridge: b.listen })
    ).toThrow(/unknown event/);
    expect(b.count(EV.openSettings)).toBe(0);
  });

  it('delivers until stopped; one stop ends a group', () => {
    const b = fakeBridge();
    const got = [];
    const stop = onEach(
      { [EV.authPending]: () => got.push('pending'), [EV.authError]: (e) => got.push(e.payload) },
      { bridge: b.listen }
    );
    b.fire(EV.authPending, null);
    b.fire(EV.authError, 'expired');
    stop();
    stop();
    b.fire(EV.authError, 'late');
    expect(got).toEqual(['pending', 'expired']);
  });

  it('hands aquarium:near a position only when both coordinates are numbers', () => {
    const b = fakeBridge();
    const got = [];
    on(EV.aquariumNear, (e) => got.push(e.payload), { bridge: b.listen });
    const cases = [
      [{ near: true, x: 10, y: 20 }, { near: true, x: 10, y: 20 }],
      [{ near: true, x: '10', y: 20 }, { near: true }],
      [{ near: false, x: 10 }, { near: false }],
      [{ near: true, x: NaN, y: 1 }, { near: true }],
      [null, { near: false }]
    ];
    for (const [raw] of cases) b.fire(EV.aquariumNear, raw);
    expect(got).toEqual(cases.map((c) => c[1]));
  });
});

describe('sending', () => {
  it('broadcasts go to every window, targeted events to their one window only', () => {
    const b = fakeBridge();
    send(EV.aquariumTextSize, 120, { from: '/settings', bridge: b });
    sendTo('onboarding', EV.onboardingGuideChoice, 'skip', { from: '/onboarding-guide', bridge: b });
    sendTo('onboarding-guide', EV.onboardingGuideMsg, { msg: 'hi' }, { bridge: b });
    expect(b.sent).toEqual([
      ['all', 'tarnwick:aquarium-text-size', 120],
      ['onboarding', 'tarnwick:onboarding-guide-choice', 'skip'],
      ['onboarding-guide', 'tarnwick:onboarding-guide-msg', { msg: 'hi' }]
    ]);
  });

  it('refuses what would reach the wrong windows or impersonate the desktop program', () => {
    const b = fakeBridge();
    const cases = [
      [() => send(EV.onboardingGuideChoice, 'x', { bridge: b }), /goes to the window onboarding only/],
      [() => sendTo('companion', EV.onboardingGuideChoice, 'x', { bridge: b }), /not to companion/],
      [() => sendTo('settings', EV.aquariumTextSize, 100, { bridge: b }), /goes to every window/],
      [() => send(EV.healthStatus, { state: 'ok' }, { bridge: b }), /desktop program only/],
      [() => send(EV.aquariumTextSize, 100, { from: '/aquarium', bridge: b }), /not sent by \/aquarium/],
      [() => send('tarnwick:made-up', 1, { bridge: b }), /unknown event/]
    ];
    for (const [call, err] of cases) expect(call).toThrow(err);
    expect(b.sent).toEqual([]);
  });
});

describe('session gate', () => {
  it('passes only the events of the session the page holds; preparing and start adopt a new one', () => {
    const gate = createSessionGate('session_id');
    const steps = [
      [EV.transcriptionLevel, { session_id: 1, level: 0.5 }, false], // none held yet
      [EV.transcriptionPreparing, { session_id: 1 }, true],
      [EV.transcriptionLevel, { session_id: 1, level: 0.5 }, true],
      [EV.transcriptionLevel, { session_id: 2, level: 0.5 }, false],
      [EV.transcriptionDone, { session_id: '1', status: 'ok' }, false], // another type is another session
      [EV.transcriptionStart, { session_id: 2, destination: 'chat' }, true],
      [EV.transcriptionStop, { session_id: 1 }, false],
      [EV.transcriptionStop, { session_id: 2 }, true],
      [EV.transcriptionStart, {}, false], // no session to adopt: the held one stays
      [EV.transcriptionDone, { session_id: 2, status: 'ok' }, true],
      [EV.transcriptionDone, null, false],
      [EV.message, { id: 'x' }, true], // not a session event
      [EV.editState, { generation: 9 }, true] // another field's events pass this gate
    ];
    for (const [name, payload, want] of steps) expect(gate.accept(name, payload), `${name} ${JSON.stringify(payload)}`).toBe(want);
    expect(gate.current()).toBe(2);
  });

  it('the edit panel holds its generation', () => {
    const gate = createSessionGate('generation');
    expect(gate.accept(EV.editInit, { generation: 4, scope: 'This draft' })).toBe(true);
    expect(gate.accept(EV.editProgress, { generation: 3, stage: 'x' })).toBe(false);
    expect(gate.accept(EV.editState, { generation: 4, state: 'thinking' })).toBe(true);
    expect(gate.accept(EV.editInit, { generation: 5 })).toBe(true);
    expect(gate.accept(EV.editState, { generation: 4, state: 'idle' })).toBe(false);
  });

  it('a window ignores its own thread updates', () => {
    expect(fromOtherWindow('drop', { id: 't', from: 'drop' })).toBe(false);
    expect(fromOtherWindow('drop', { id: 't', from: 'w-1' })).toBe(true);
    expect(fromOtherWindow('drop', null)).toBe(false);
  });
});

describe('the desktop program', () => {
  // Every event the program's code sends by name is one the pages know, sent
  // by the desktop program; a misspelt name would reach no listener.
  const gui = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'gui');
  const walk = (dir) =>
    readdirSync(dir).flatMap((f) => {
      const p = join(dir, f);
      return statSync(p).isDirectory() ? walk(p) : [p];
    });

  it('emits only events of the table', () => {
    const sent = new Set();
    for (const file of walk(gui)) {
      if (!/\.(cpp|h)$/.test(file) || /_test\.cpp$|test_[a-z_]+\.h$/.test(file)) continue;
      const text = readFileSync(file, 'utf8');
      for (const m of text.matchAll(/\bemit(?:_on_main)?\(\s*"([^"]+)"/g)) sent.add(m[1]);
      for (const m of text.matchAll(/kMessageEvent\s*=\s*"([^"]+)"/g)) sent.add(m[1]);
    }
    expect(sent.size).toBeGreaterThan(5);
    for (const name of sent) {
      expect(Object.hasOwn(EVENTS, name), `${name} is not in the event table`).toBe(true);
      expect(EVENTS[name].from, name).toContain(HOST);
    }
  });
});

describe('components', () => {
  // Pages subscribe through the table: a name written out in a component or
  // handed to the bridge directly would escape it.
  const src = join(dirname(fileURLToPath(import.meta.url)), '..');
  function files(dir) {
    return readdirSync(dir).flatMap((f) => {
      const p = join(dir, f);
      return statSync(p).isDirectory() ? files(p) : [p];
    });
  }

  it('write no event name and call no bridge listener of their own', () => {
    const names = Object.keys(EVENTS);
    const offenders = [];
    for (const file of files(src)) {
      if (!/\.(svelte|js)$/.test(file) || /\.test\.js$/.test(file) || /lib\/(events|host)\.js$/.test(file)) continue;
      const text = readFileSync(file, 'utf8');
      for (const n of names) if (text.includes(`'${n}'`) || text.includes(`"${n}"`)) offenders.push(`${file}: ${n}`);
      const bridgeImport = /import\s*{([^}]*)}\s*from\s*['"][^'"]*host\.js['"]/g;
      for (const m of text.matchAll(bridgeImport))
        if (/\b(listen|emit|emitTo)\b/.test(m[1])) offenders.push(`${file}: imports the bridge's events`);
    }
    expect(offenders).toEqual([]);
  });
});

describe('pages', () => {
  // A page the table names as a listener subscribes to the event somewhere in
  // what its route loads; a row whose page never subscribes promises a
  // reaction nobody gives.
  const src = join(dirname(fileURLToPath(import.meta.url)), '..');
  const readable = (p) => {
    try {
      return statSync(p).isFile();
    } catch {
      return false;
    }
  };
  function resolveImport(from, spec) {
    let p;
    if (spec.startsWith('$lib/')) p = join(src, 'lib', spec.slice(5));
    else if (spec.startsWith('.')) p = join(dirname(from), spec);
    else return null;
    return [p, `${p}.js`, `${p}.svelte`, join(p, 'index.js')].find(readable) ?? null;
  }
  function loaded(entry) {
    const seen = new Set();
    const todo = [entry];
    while (todo.length) {
      const f = todo.pop();
      if (seen.has(f)) continue;
      seen.add(f);
      for (const m of readFileSync(f, 'utf8').matchAll(/(?:import|from)\s*\(?\s*['"]([^'"]+)['"]/g)) {
        const r = resolveImport(f, m[1]);
        if (r && !/lib\/events\.js$/.test(r)) todo.push(r);
      }
    }
    return [...seen].map((f) => readFileSync(f, 'utf8'));
  }

  it('subscribe to every event the table says they hear', () => {
    const constant = Object.fromEntries(Object.entries(EV).map(([k, v]) => [v, k]));
    const texts = new Map();
    const missing = [];
    for (const [name, e] of Object.entries(EVENTS)) {
      for (const route of e.listeners) {
        if (!route.startsWith('/')) continue;
        if (!texts.has(route)) texts.set(route, loaded(join(src, 'routes', route.slice(1), '+page.svelte')));
        const c = constant[name];
        const subscribes = new RegExp(`\\b(on|listen|subscribe)\\(\\s*EV\\.${c}\\b|\\[EV\\.${c}\\]\\s*:`);
        if (!texts.get(route).some((t) => subscribes.test(t))) missing.push(`${route} does not hear ${name}`);
      }
    }
    expect(texts.size).toBeGreaterThan(5);
    expect(missing).toEqual([]);
  });
});
