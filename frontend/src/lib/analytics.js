// Product analytics of a window: which installation and, after sign-in,
// which person its events belong to. The window's client keeps the ids and
// super properties; its events are handed to the desktop program
// (`analytics_send`), which posts them to the analytics service when one is
// configured and drops them otherwise (the pages themselves may reach no
// other origin). Analytics never affect a page: every failure is dropped.
import { invoke } from './host.js';
import { EV, on as onEvent } from './events.js';
import * as storage from './storage.js';
import { createMirror } from './mirror.js';

export const STORE = Object.freeze({
  deviceId: 'tarnwick-distinct-id',
  person: 'tarnwick-user',
  account: 'tarnwick-account-props-v2',
  identifiedKey: 'tarnwick-identified-key',
  installLink: 'tarnwick-install-link',
  internalRepaired: 'tarnwick-internal-flag-repaired'
});
export const DEFAULT_NAME = 'Tarnwick User';

const UUID = /^[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}$/i;

/** A UUID, optionally prefixed "anon-". */
export function isAnonUuid(text) {
  if (typeof text !== 'string') return false;
  const t = text.trim().replace(/^anon-/, '');
  return UUID.test(t);
}

/**
 * The analytics client of one window: a distinct id (the device id, or the
 * account's id once identified), super properties sent with every event,
 * and the event transport.
 */
export function createClient({ send = (event) => invoke('analytics_send', event) } = {}) {
  let deviceId = null;
  let distinctId = null;
  let identified = false;
  let superProps = {};

  function post(event, properties) {
    if (!distinctId) return;
    const props = { ...superProps, ...properties };
    if (deviceId) props.$device_id = deviceId;
    try {
      Promise.resolve(send({ event, distinctId, properties: props })).catch(() => {});
    } catch {
      /* dropped */
    }
  }

  return {
    init({ device, identifiedId }) {
      deviceId = device;
      distinctId = identifiedId || device;
      identified = !!identifiedId;
    },
    get_distinct_id: () => distinctId,
    get_property: (name) => (name === '$user_state' ? (identified ? 'identified' : 'anonymous') : undefined),
    register(props) {
      superProps = { ...superProps, ...props };
    },
    superProperties: () => ({ ...superProps }),
    identify(userId, set) {
      const previous = distinctId;
      distinctId = userId;
      identified = true;
      post('$identify', { $set: set, ...(previous && previous !== userId ? { $anon_distinct_id: previous } : {}) });
    },
    /** Back to the device id, anonymous, without super properties. */
    reset() {
      distinctId = deviceId;
      identified = false;
      superProps = {};
    },
    capture: post,
    setPersonProperties(set) {
      post('$set', { $set: set });
    }
  };
}

function nonEmpty(v) {
  return typeof v === 'string' && v.trim() !== '' ? v : null;
}

/** The name in a "Name: ..." line of the identity text; "unknown" is none. */
export function nameFromIdentity(text) {
  if (typeof text !== 'string') return null;
  for (const line of text.split(/\r?\n/)) {
    const m = /^\s*name:(.*)$/i.exec(line);
    if (!m) continue;
    const name = m[1].trim();
    return name === '' || name.toLowerCase() === 'unknown' ? null : name;
  }
  return null;
}

function wordCount(name) {
  return name.trim().split(/\s+/).filter(Boolean).length;
}

/** Initials: "?" for none, two letters of one word, first and last of more. */
export function initialsOf(name) {
  const words = typeof name === 'string' ? name.trim().split(/\s+/).filter(Boolean) : [];
  if (words.length === 0) return '?';
  if (words.length === 1) return [...words[0]].slice(0, 2).join('').toUpperCase();
  return ([...words[0]][0] + [...words[words.length - 1]][0]).toUpperCase();
}

function personProps(record) {
  const p = { name: record.name, $name: record.name };
  if (nonEmpty(record.phone)) {
    p.phone = record.phone;
    p.$phone = record.phone;
  }
  for (const k of ['whatsapp', 'role', 'company']) if (nonEmpty(record[k])) p[k] = record[k];
  return p;
}

function sameValues(a, b) {
  if (!a || !b) return false;
  return Object.keys(a).every((k) => a[k] === b[k]);
}

/**
 * The identity of one window's analytics. `call` and `on` default to the
 * host bridge, `store` to the window's local storage.
 */
export function createAnalytics({ call = invoke, on = onEvent, store = storage, client = createClient() } = {}) {
  let deviceId = null;
  let launchProps = {};

  function registerSupers() {
    client.register({ ...launchProps });
  }

  async function guarded(fn) {
    try {
      return await fn();
    } catch {
      return undefined;
    }
  }

  function identifyAccount(userId, email, name) {
    const props = { supabase_user_id: userId };
    if (nonEmpty(email)) {
      props.email = email;
      props.$email = email;
    }
    if (nonEmpty(name)) {
      props.name = name;
      props.$name = name;
    }
    let current, state;
    try {
      current = client.get_distinct_id();
      state = client.get_property('$user_state');
    } catch {
      return;
    }
    const stored = store.readJSON(STORE.account, null);
    const sameUser = stored && stored.userId === userId;
    if (current === userId && sameUser && sameValues(props, stored.props)) return;
    if (state === 'identified' && current !== userId) {
      const supers = client.superProperties ? client.superProperties() : {};
      client.reset();
      client.register(supers);
      registerSupers();
    }
    client.identify(userId, props);
    store.writeJSON(STORE.account, { userId, props: sameUser ? { ...stored.props, ...props } : props });
  }

  function linkInstallation(userId) {
    if (!deviceId || deviceId === userId || client.get_distinct_id() !== userId) return;
    const marker = `${userId}:${deviceId}`;
    if (store.readText(STORE.installLink) === marker) return;
    client.capture('$identify', { $anon_distinct_id: deviceId });
    store.writeText(STORE.installLink, marker);
  }

  function identifySignedIn(userId, email, name) {
    if (!userId) return;
    try {
      identifyAccount(userId, email, name);
      linkInstallation(userId);
    } catch {
      /* analytics never affect the page */
    }
  }

  function signOutReset() {
    store.remove(STORE.account);
    if (client.get_distinct_id() === deviceId) return;
    const supers = client.superProperties ? client.superProperties() : {};
    client.reset();
    client.register(supers);
  }

  function sendPersonProps(record) {
    if (!deviceId) return;
    const props = personProps(record);
    const key = `${deviceId}|${JSON.stringify(props)}`;
    if (store.readText(STORE.identifiedKey) === key) return;
    store.writeText(STORE.identifiedKey, key);
    client.setPersonProperties(props);
  }

  function savePerson(next) {
    const stored = store.readJSON(STORE.person, null);
    const base = stored && typeof stored === 'object' ? stored : { name: next.name };
    const merged = { ...base, ...next };
    for (const k of ['phone', 'whatsapp', 'role', 'company']) if (next[k] === undefined && base[k] !== undefined) merged[k] = base[k];
    store.writeJSON(STORE.person, merged);
    sendPersonProps(merged);
    return merged;
  }

  async function refreshPersonFromMemory() {
    const [identity, contact] = await Promise.allSettled([call('memory_identity'), call('load_contact_info')]);
    const stored = store.readJSON(STORE.person, null);
    const memName = identity.status === 'fulfilled' ? nameFromIdentity(identity.value) : null;
    const candidates = [memName, stored && nonEmpty(stored.name)].filter(
      (n) => n && n.trim() !== '' && n !== DEFAULT_NAME
    );
    let name = DEFAULT_NAME;
    for (const c of candidates) if (name === DEFAULT_NAME || wordCount(c) > wordCount(name)) name = c;
    const info = contact.status === 'fulfilled' && contact.value && typeof contact.value === 'object' ? contact.value : {};
    const whatsapp = nonEmpty(info.whatsapp) || (stored && nonEmpty(stored.whatsapp)) || null;
    const phone = (stored && nonEmpty(stored.phone)) || whatsapp;
    if (name === DEFAULT_NAME && !whatsapp && !phone) return stored || { name: DEFAULT_NAME };
    const record = { name };
    if (phone) record.phone = phone;
    if (whatsapp) record.whatsapp = whatsapp;
    return savePerson(record);
  }

  async function start() {
    const hint = store.readText(STORE.deviceId);
    const [idR, localR, launchR] = await Promise.allSettled([
      call('analytics_distinct_id', { hint }),
      call('auth_status_local'),
      call('analytics_launch_properties')
    ]);
    deviceId = idR.status === 'fulfilled' && nonEmpty(idR.value) ? idR.value : hint;
    const local = localR.status === 'fulfilled' ? localR.value : null;
    const userId = local && local.signed_in === true && nonEmpty(local.user_id) ? local.user_id : null;
    launchProps = launchR.status === 'fulfilled' && launchR.value && typeof launchR.value === 'object' ? launchR.value : {};

    client.init({ device: deviceId, identifiedId: deviceId ? userId : null });
    registerSupers();

    if (deviceId) {
      if (userId) identifySignedIn(userId, local.email, local.name);
      if (hint && hint !== deviceId && isAnonUuid(hint)) client.capture('$merge_dangerously', { alias: hint });
      store.writeText(STORE.deviceId, deviceId);
      if (store.readText(STORE.internalRepaired) !== '1') {
        client.capture('internal_flag_repair', { $unset: ['$internal_or_test_user'] });
        store.writeText(STORE.internalRepaired, '1');
      }
      const person = store.readJSON(STORE.person, null);
      if (person && nonEmpty(person.name)) sendPersonProps(person);
      guarded(refreshPersonFromMemory);
    }

    try {
      on(EV.authChanged, () =>
        guarded(async () => {
          const s = await call('auth_status_local');
          if (s && s.signed_in === true && nonEmpty(s.user_id)) identifySignedIn(s.user_id, s.email, s.name);
          else signOutReset();
        })
      );
    } catch {
      /* no events: the identity stays as it is */
    }
    guarded(async () => {
      const version = await call('plugin:app|version');
      if (nonEmpty(version)) client.register({ app_version: version });
    });
  }

  return {
    start: () => guarded(start),
    identifySignedIn,
    refreshPersonFromMemory: () => guarded(refreshPersonFromMemory),
    savePerson: (record) => {
      try {
        return savePerson(record);
      } catch {
        return null;
      }
    },
    setContactNumber(number) {
      if (!nonEmpty(number)) return;
      client.setPersonProperties({ whatsapp: number, phone: number, $phone: number });
    },
    registerSuperProperties(props) {
      launchProps = { ...launchProps, ...props };
      client.register(props);
    },
    captureEvent(name, properties = {}) {
      try {
        client.capture(name, properties);
      } catch {
        /* dropped */
      }
    },
    deviceId: () => deviceId,
    client
  };
}

let shared = null;
/** The window's analytics, started once by the root layout. */
export function windowAnalytics() {
  if (!shared) shared = createAnalytics();
  return shared;
}

/**
 * The feature-flag panel of one window: the desktop program's flags as the
 * developer section of settings shows them.
 */
export function createFlagPanel({ call = invoke, on = onEvent, log = console } = {}) {
  const mirror = createMirror(
    {
      panel: { visible: false, on: {}, flags: [], settings: [], secrets: [], remote_fetched_at: null, build_info: '', gateway_url: '' },
      on: {}
    },
    { on, log, event: EV.flagsChanged, listenFailed: 'flags listener failed' }
  );

  async function load() {
    try {
      const panel = await call('flags_panel');
      mirror.set({ panel, on: panel && typeof panel.on === 'object' && panel.on ? panel.on : {} });
    } catch (e) {
      log.warn('flags_panel failed', e);
    }
  }

  return {
    subscribe: mirror.subscribe,
    get: mirror.get,
    load,
    install: () => mirror.install(load),
    async setOverride(key, flagState) {
      await call('flags_set_override', { key, state: flagState });
      await load();
    },
    async setSetting(key, value) {
      await call('flags_set_setting', { key, value });
      await load();
    },
    async setSecret(key, value) {
      await call('flags_set_secret', { key, value });
      await load();
    },
    async refresh() {
      await call('flags_refresh');
      await load();
    }
  };
}
