import { describe, it, expect, vi } from 'vitest';
import {
  createAnalytics,
  createClient,
  createFlagPanel,
  initialsOf,
  isAnonUuid,
  nameFromIdentity,
  STORE,
  DEFAULT_NAME
} from './analytics.js';

function memoryStore(initial = {}) {
  const m = new Map(Object.entries(initial));
  return {
    map: m,
    readText: (k) => (m.has(k) ? m.get(k) : null),
    writeText: (k, v) => (m.set(k, String(v)), true),
    remove: (k) => m.delete(k),
    readJSON: (k, fallback = null) => {
      if (!m.has(k)) return fallback;
      try {
        return JSON.parse(m.get(k));
      } catch {
        return fallback;
      }
    },
    writeJSON: (k, v) => (m.set(k, JSON.stringify(v)), true)
  };
}

const DEVICE = 'anon-0f8fad5b-d9cb-469f-a165-70867728950e';
const OLD_HINT = 'anon-7c9e6679-7425-40de-944b-e07fc1f90ae7';

/** A host stand-in: answers by command name; records the events sent. */
function rig({ answers = {}, store = memoryStore() } = {}) {
  const sent = [];
  const listeners = {};
  const client = createClient({ send: async (e) => sent.push(e) });
  const call = vi.fn(async (cmd, args) => {
    const a = answers[cmd];
    if (a instanceof Error) throw a;
    if (typeof a === 'function') return a(args);
    if (a === undefined) throw `Command ${cmd} not found`;
    return a;
  });
  const on = (name, fn) => (listeners[name] = fn);
  const analytics = createAnalytics({ call, on, store, client });
  return { analytics, sent, call, store, listeners, client };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('analytics start', () => {
  it('merges an old anonymous id once, repairs the internal flag once, identifies a signed-in user', async () => {
    const store = memoryStore({ [STORE.deviceId]: OLD_HINT });
    const r = rig({
      store,
      answers: {
        analytics_distinct_id: DEVICE,
        auth_status_local: { signed_in: true, user_id: 'user-1', email: 'ann@example.com' },
        analytics_launch_properties: { aquarium_redesign: false },
        'plugin:app|version': '0.1.69',
        memory_identity: 'Name: Ann Lee\nRole: engineer'
      }
    });
    await r.analytics.start();
    await flush();
    expect(r.call).toHaveBeenCalledWith('analytics_distinct_id', { hint: OLD_HINT });
    expect(store.readText(STORE.deviceId)).toBe(DEVICE);
    const names = r.sent.map((e) => e.event);
    expect(names.filter((n) => n === '$merge_dangerously')).toHaveLength(1);
    expect(r.sent.find((e) => e.event === '$merge_dangerously').properties.alias).toBe(OLD_HINT);
    expect(names).toContain('internal_flag_repair');
    // The account is identified and the installation linked to it.
    const identify = r.sent.find((e) => e.event === '$identify' && e.properties.$set);
    expect(identify.distinctId).toBe('user-1');
    expect(identify.properties.$set).toMatchObject({ supabase_user_id: 'user-1', email: 'ann@example.com', $email: 'ann@example.com' });
    const link = r.sent.find((e) => e.event === '$identify' && e.properties.$anon_distinct_id === DEVICE);
    expect(link).toBeTruthy();
    expect(store.readText(STORE.installLink)).toBe(`user-1:${DEVICE}`);
    // Every event carries the launch properties.
    expect(r.sent.every((e) => e.properties.aquarium_redesign === false)).toBe(true);
    // The person's name came from memory and was sent once.
    expect(store.readJSON(STORE.person)).toEqual({ name: 'Ann Lee' });
    expect(r.sent.filter((e) => e.event === '$set')).toHaveLength(1);
    expect(r.client.superProperties().app_version).toBe('0.1.69');

    // A second start of the same installation sends none of the once-only events.
    const again = rig({ store, answers: { analytics_distinct_id: DEVICE, auth_status_local: { signed_in: true, user_id: 'user-1', email: 'ann@example.com' } } });
    await again.analytics.start();
    await flush();
    expect(again.sent.map((e) => e.event)).toEqual([]);
  });

  it('a hint that is not a UUID merges nothing; a failing host leaves the page alone', async () => {
    const r = rig({ store: memoryStore({ [STORE.deviceId]: 'not-a-uuid' }), answers: { analytics_distinct_id: DEVICE } });
    await r.analytics.start();
    expect(r.sent.map((e) => e.event)).not.toContain('$merge_dangerously');

    const broken = rig({ answers: { analytics_distinct_id: new Error('down'), auth_status_local: new Error('down') } });
    await expect(broken.analytics.start()).resolves.toBeUndefined();
    expect(broken.sent).toEqual([]);  // no device id: nothing to send under
  });

  it('signing in as another person resets the client first; signing out goes back to the device id', async () => {
    let status = { signed_in: true, user_id: 'user-1' };
    const r = rig({ answers: { analytics_distinct_id: DEVICE, auth_status_local: () => status } });
    await r.analytics.start();
    const reset = vi.spyOn(r.client, 'reset');
    status = { signed_in: true, user_id: 'user-2', name: 'Bo' };
    await r.listeners['auth-changed']();
    await flush();
    expect(reset).toHaveBeenCalledTimes(1);
    expect(r.client.get_distinct_id()).toBe('user-2');
    expect(r.store.readJSON(STORE.account)).toEqual({ userId: 'user-2', props: { supabase_user_id: 'user-2', name: 'Bo', $name: 'Bo' } });

    // The same account again sends nothing.
    const before = r.sent.length;
    await r.listeners['auth-changed']();
    await flush();
    expect(r.sent.length).toBe(before);

    status = { signed_in: false };
    await r.listeners['auth-changed']();
    await flush();
    expect(r.client.get_distinct_id()).toBe(DEVICE);
    expect(r.client.get_property('$user_state')).toBe('anonymous');
    expect(r.store.readJSON(STORE.account)).toBeNull();
  });
});

describe('person record', () => {
  it.each([
    ['Name: Ann', 'Ann'],
    ['  name:   ann lee  \nName: Other', 'ann lee'],
    ['Name: unknown', null],
    ['Role: x', null],
    [42, null]
  ])('name of %j is %j', (text, name) => expect(nameFromIdentity(text)).toBe(name));

  it.each([
    ['Ann Lee', 'AL'],
    ['ann', 'AN'],
    ['  Mary Ann Lee ', 'ML'],
    ['', '?'],
    [null, '?']
  ])('initials of %j are %j', (name, initials) => expect(initialsOf(name)).toBe(initials));

  it('prefers the candidate with more words and keeps stored numbers', async () => {
    const store = memoryStore({ [STORE.person]: JSON.stringify({ name: 'Ann Marie Lee', role: 'cto' }) });
    const r = rig({ store, answers: { analytics_distinct_id: DEVICE, memory_identity: 'Name: Ann', load_contact_info: { whatsapp: '+44 7700' } } });
    await r.analytics.start();
    await flush();
    expect(store.readJSON(STORE.person)).toEqual({ name: 'Ann Marie Lee', role: 'cto', phone: '+44 7700', whatsapp: '+44 7700' });
  });

  it('with only the default name and no number the record is left as it is', async () => {
    const r = rig({ answers: { analytics_distinct_id: DEVICE, memory_identity: 'Name: unknown' } });
    expect(await r.analytics.refreshPersonFromMemory()).toEqual({ name: DEFAULT_NAME });
    expect(r.store.readJSON(STORE.person)).toBeNull();
  });

  it('recognises anonymous UUID hints', () => {
    expect(isAnonUuid(OLD_HINT)).toBe(true);
    expect(isAnonUuid('7c9e6679742540de944be07fc1f90ae7')).toBe(true);
    expect(isAnonUuid('anon-xyz')).toBe(false);
  });
});

describe('feature-flag panel', () => {
  it('loads, reloads on change, keeps the last state on failure, and passes setter errors on', async () => {
    let panel = { visible: true, on: { chat: true } };
    const calls = [];
    const listeners = {};
    const call = async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'flags_panel') {
        if (panel instanceof Error) throw panel;
        return panel;
      }
      if (cmd === 'flags_set_secret') throw 'unknown secret';
      return null;
    };
    const log = { warn: vi.fn() };
    const p = createFlagPanel({ call, on: (n, f) => (listeners[n] = f), log });
    p.install();
    await flush();
    expect(p.get().on).toEqual({ chat: true });
    panel = { visible: true, on: { chat: false } };
    await listeners['tarnwick:flags-changed']();
    expect(p.get().on).toEqual({ chat: false });
    panel = new Error('gone');
    await p.load();
    expect(p.get().on).toEqual({ chat: false });
    expect(log.warn).toHaveBeenCalledWith('flags_panel failed', expect.anything());
    await expect(p.setSecret('k', 'v')).rejects.toBe('unknown secret');
    panel = { on: {} };
    await p.setOverride('chat', 'on');
    expect(calls).toContainEqual(['flags_set_override', { key: 'chat', state: 'on' }]);
  });
});
