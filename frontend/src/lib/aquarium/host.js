// The aquarium's commands of the desktop program, by name in one place, and
// the drop's host adaptor: every call is fire-and-forget unless the page
// needs its answer, and a failure never breaks the page.
import { invoke } from '../host.js';
import { EV, on, send, fromOtherWindow } from '../events.js';
import { windowAnalytics } from '../analytics.js';
import { copyRichText } from '../rich_copy.js';
import { currentChips, refreshChips } from '../chat/chips.js';
import { createDictationState } from '../dictation.js';
import { readTextSize, readPushToOpen, normaliseTextSize } from '../storage.js';
import { parseSavedDock, clampStackShare, dockForPosition } from './dock.js';
import { readHidden, dockRecord } from './drop.js';
import { normaliseSuggestions } from './stack.js';
import { chime } from './attention.js';
import { followActivity } from './activity.js';
import { storedVoice } from '../settings/keysettings.js';
import { AquariumSession, watchLiveReplies, errorText } from './session.js';

export const AQ = Object.freeze({
  active: 'aquarium_active',
  screen: 'aquarium_screen',
  elsewhere: 'aquarium_elsewhere',
  follow: 'aquarium_follow',
  setHitRects: 'aquarium_set_hit_rects',
  setWatchRects: 'aquarium_set_watch_rects',
  setCapture: 'aquarium_set_capture',
  setChatOpen: 'aquarium_set_chat_open',
  setMenuOpen: 'aquarium_set_menu_open',
  focus: 'aquarium_focus',
  blur: 'aquarium_blur',
  dockGet: 'aquarium_dock_get',
  dockSet: 'aquarium_dock_set',
  notesGet: 'aquarium_notes_get',
  notesSet: 'aquarium_notes_set',
  glass: 'aquarium_glass',
  glassSupported: 'aquarium_glass_supported',
  windowOpen: 'aquarium_window_open',
  windowReady: 'aquarium_window_ready',
  windowFocus: 'aquarium_window_focus',
  windowMinimize: 'aquarium_window_minimize',
  windowClose: 'aquarium_window_close',
  windowDrag: 'aquarium_window_drag',
  windowVisible: 'aquarium_window_visible',
  windowLights: 'aquarium_window_lights',
  openSettings: 'open_settings_window',
  quit: 'quit_app',
  secondsSinceInput: 'seconds_since_last_input',
  playNudgeCue: 'play_nudge_cue'
});

/** Invokes an aquarium command by its key. */
export function aq(key, args) {
  const name = AQ[key];
  if (!name) return Promise.reject(new Error(`unknown aquarium command: ${key}`));
  return invoke(name, args);
}

/** Fire and forget. */
export function tellAq(key, args) {
  aq(key, args).catch(() => {});
}

/** The answer, or `fallback` when the command fails. */
export async function askAq(key, args, fallback) {
  try {
    return await aq(key, args);
  } catch {
    return fallback;
  }
}

// ---------------------------------------------------------------------------
// The host adaptor: everything the drop's page needs from the desktop
// program, as one host object and one conversation session, and the
// program's events turned into the page's setters.

const WIDTH_OK = (s) => s && typeof s === 'object' && s.width > 0 && s.height > 0;

/** A screen as the page keeps it, or null for an answer that is none. */
export function screenOf(s) {
  if (!WIDTH_OK(s)) return null;
  return { width: s.width, height: s.height, display: s.display, notch: s.notch ?? null, menuBar: s.menuBar ?? 0 };
}

/** The real program: its commands, its events, this window's dictation state. */
function desktopEnv() {
  return {
    invoke,
    on,
    send,
    dictation: (listen, call) => createDictationState({ on: listen, call }),
    voiceStored: storedVoice,
    analytics: (name, props) => windowAnalytics().captureEvent(name, props),
    copy: (markdown) => copyRichText(markdown),
    chips: { current: currentChips, refresh: refreshChips },
    textSize: readTextSize,
    pushToOpen: readPushToOpen,
    warn: (text) => console.warn(text),
    wait: (ms) => new Promise((r) => setTimeout(r, ms)),
    now: () => Date.now()
  };
}

/**
 * The host object the page is given: each operation is a command of the
 * program (or an event), and a failing command never breaks the page.
 * `state.screen` is the current screen, which `follow` moves.
 */
export function createAquariumHost(env, state, page) {
  const { invoke: ask, on: listen, send: emit, warn } = env;
  // Sent at once, in the order asked; a failure (thrown or answered) is ignored.
  const quiet = (name, args) => {
    try {
      Promise.resolve(ask(name, args)).catch(() => {});
    } catch {
      /* the page goes on without it */
    }
  };
  const answer = async (name, args, fallback) => {
    try {
      return await ask(name, args);
    } catch {
      return fallback;
    }
  };
  const subscribe = (name) => (cb) => listen(name, (e) => cb(e.payload));
  const host = {
    setHitRects: (rects) => quiet(AQ.setHitRects, { rects }),
    setWatchRects: (rects) => quiet(AQ.setWatchRects, { rects }),
    onNear: subscribe(EV.aquariumNear),
    onPointerUp: subscribe(EV.aquariumPointerUp),
    onOutsidePress: subscribe(EV.aquariumOutside),
    onPointerGone: subscribe(EV.aquariumPointerGone),
    // The pointer may have gone to another display before the page listened.
    onAway: (cb) => {
      const stop = listen(EV.aquariumAway, (e) => cb(e.payload?.away === true));
      answer('aquarium_away', {}, false).then((away) => cb(away === true));
      return stop;
    },
    setCapture: (on) => quiet(AQ.setCapture, { on }),
    setChatOpen: (open) => quiet(AQ.setChatOpen, { open }),
    focus: () => quiet(AQ.focus, {}),
    blur: (returnFocus = true) => quiet(AQ.blur, { returnFocus }),
    saveDock: (dock, ref, hidden, stackShare, hiddenUntil) => {
      const record = dockRecord(dock, { hidden: hidden === true, hiddenUntil, stackShare, ref });
      Promise.resolve()
        .then(() => ask(AQ.dockSet, { dock: record }))
        .catch((e) => warn(`aquarium: dock not saved: ${errorText(e)}`));
      Promise.resolve()
        .then(() => emit(EV.aquariumHidden, hidden === true, { from: '/aquarium' }))
        .catch(() => {});
    },
    openDashboard: (pageName = 'home') => quiet(AQ.openSettings, { page: pageName || 'home' }),
    openWindow: (thread, anchor) =>
      Promise.resolve()
        .then(() => ask(AQ.windowOpen, { thread, anchor }))
        .catch((e) => warn(`aquarium: window not opened: ${errorText(e)}`)),
    focusWindow: () => quiet(AQ.windowFocus, {}),
    chime: (tier, idleSeconds) => chime(tier, idleSeconds, (volume) => ask(AQ.playNudgeCue, { volume })),
    idleSeconds: () => ask(AQ.secondsSinceInput, {}),
    runMessageAction: (action) => ask('run_message_action', { action }),
    menu: async (items) => {
      quiet(AQ.setMenuOpen, { open: true });
      let choice = null;
      try {
        choice = await ask('plugin:menu|popup', { items });
      } catch (e) {
        warn(`aquarium: menu failed: ${errorText(e)}`);
      }
      quiet(AQ.setMenuOpen, { open: false });
      await env.wait(30);
      return typeof choice === 'string' ? choice : null;
    },
    quit: () => quiet(AQ.quit, {}),
    copy: (markdown) => env.copy(markdown),
    // The starters now (as last fetched) and, once fetched again, the fresh ones.
    suggestions: (show) => {
      show(normaliseSuggestions(env.chips.current()));
      return Promise.resolve()
        .then(() => env.chips.refresh())
        .then((fresh) => {
          if (fresh) show(normaliseSuggestions(fresh));
        });
    },
    glassKinds: { lens: false, bubbles: false },
    elsewhere: async () => (await answer(AQ.elsewhere, {}, false)) === true,
    follow: async (now) => {
      const s = screenOf(await answer(AQ.follow, { now }, null));
      if (!s) return null;
      state.screen = s;
      page.setScreen(s);
      return s;
    }
  };
  return host;
}

/** Sets the glass kinds the program draws; the glass operation is there only when it draws any. */
function setGlass(host, env, kinds) {
  host.glassKinds = { lens: kinds?.lens === true, bubbles: kinds?.bubbles === true };
  if (host.glassKinds.lens || host.glassKinds.bubbles)
    host.glass = (items) =>
      Promise.resolve()
        .then(() => env.invoke(AQ.glass, { items }))
        .catch(() => {});
  else delete host.glass;
}

/** The drop's conversation, its dependencies bound to the program. */
export function createDropSession(env, changed) {
  const { invoke: ask, send: emit } = env;
  return new AquariumSession(changed, {
    from: 'drop',
    surface: 'drop',
    analytics: env.analytics,
    onError: (text) => env.warn(`aquarium: ${text}`),
    notes: {
      load: () => ask(AQ.notesGet, {}),
      save: (notes) => ask(AQ.notesSet, { notes })
    },
    // One thread at a time: read as stored, and saved merged into what the
    // chat window may have written meanwhile, which then hears of it.
    threads: {
      get: async (id) => {
        const text = await ask('chat_history_get', { id });
        return text ? JSON.parse(String(text)) : null;
      },
      save: async (thread) => {
        const text = await ask('chat_history_merge', { id: thread.id, body: JSON.stringify(thread) });
        Promise.resolve()
          .then(() => emit(EV.threadUpdated, { id: thread.id, from: 'drop' }, { from: '/aquarium' }))
          .catch(() => {});
        return text ? JSON.parse(String(text)) : null;
      }
    },
    title: (messages) => ask('chat_title_thread', { messages }),
    flushRecent: (threadId) => ask('chat_flush_recent', { threadId }),
    firstExchange: () => ask('onboarding_first_exchange', {}),
    now: env.now
  });
}

/**
 * Mounts the drop's page: reads the screen, the glass the program draws,
 * the saved dock and the preferences; gives the page its host and its
 * session; restores the waiting notes; turns the program's events into the
 * page's setters; follows what the glyph shows. Returns the unmount function.
 */
export function mountAquariumHost(page, envIn = {}) {
  const env = { ...desktopEnv(), ...envIn };
  const { invoke: ask, on: listen } = env;
  const state = { screen: null };
  const stops = [];
  let live = true;
  const answer = async (name, args, fallback) => {
    try {
      return await ask(name, args);
    } catch {
      return fallback;
    }
  };
  const readScreen = async () => {
    const s = screenOf(await answer(AQ.screen, {}, null));
    if (!s || !live) return null;
    state.screen = s;
    page.setScreen(s);
    return s;
  };
  const host = createAquariumHost(env, state, page);
  const session = createDropSession(env, () => page.sessionChanged?.());
  const healthOk = () => session.dismissFrom('health');
  const placeAt = (name) => {
    const d = state.screen && dockForPosition(name, state.screen);
    if (d) page.place(d);
  };

  (async () => {
    // 1. The screen, the glass, the saved dock and the preferences.
    await readScreen();
    setGlass(host, env, await answer(AQ.glassSupported, {}, null));
    const saved = await answer(AQ.dockGet, {}, null);
    if (!live) return;
    const parsed = parseSavedDock(saved);
    const { hidden, hiddenUntil } = readHidden(saved);
    page.setDock(parsed.dock, parsed.ref);
    page.setHidden(hidden);
    page.setHiddenUntil(hiddenUntil);
    page.setStackShare(clampStackShare(saved?.stackShare));
    page.setTextScale(normaliseTextSize(env.textSize()) / 100);
    page.setPushToOpen(env.pushToOpen() === true);
    // 2. The host, its pointer events subscribed by the page through it.
    page.setHost(host);
    // Nothing saved yet: the drop starts where the user chose a place while
    // its page was not up (the onboarding's picker runs before the drop is
    // first shown, so the drop never heard that pick), and keeps it. The top
    // is where it starts anyway, and is the answer when nobody chose.
    if (!parsed.dock && state.screen) {
      const chosen = await answer('companion_chat_get_position', {}, null);
      if (!live) return;
      if (typeof chosen === 'string' && chosen !== 'top') placeAt(chosen);
    }
    // 3. The session, its notes read back; the notes of a health problem
    // the program confirms is over go.
    page.setSession(session);
    session.load();
    await session.restore();
    if (live && (await answer('health_confirmed_ok', {}, false)) === true) healthOk();
    // 4. Whether the chat window is up.
    if (live) page.setWindowOpen((await answer(AQ.windowVisible, {}, false)) === true);
  })();

  // 4. The program's events, to the page and the session.
  const handlers = {
    [EV.message]: (e) => session.deliver(e.payload),
    [EV.aquariumOpen]: (e) => {
      const p = e.payload && typeof e.payload === 'object' ? e.payload : {};
      page.open({
        prefill: p.prefill,
        autoSend: p.autoSend === true,
        attachment: p.attachment,
        attachmentPrivate: p.attachmentPrivate === true,
        source: p.source
      });
    },
    [EV.onboardingPeekUnlock]: (e) => {
      const prefill = e.payload?.prefill;
      if (typeof prefill === 'string' && prefill.trim()) page.open({ prefill, replyTo: 'welcome', autoSend: false, source: 'onboarding' });
    },
    [EV.positionPicked]: (e) => {
      if (e.payload?.chosen) placeAt(e.payload.position);
    },
    [EV.panelPosition]: (e) => placeAt(e.payload),
    [EV.aquariumClose]: () => page.close(),
    [EV.aquariumTextSize]: (e) => page.setTextScale(normaliseTextSize(e.payload) / 100),
    [EV.aquariumPushToOpen]: (e) => page.setPushToOpen(e.payload === true),
    [EV.aquariumHide]: (e) => page.hide(e.payload === true),
    [EV.aquariumScreen]: () => readScreen(),
    [EV.chatHistoryWiped]: () => session.reset(),
    [EV.aquariumWindow]: (e) => page.setWindowOpen(e.payload === true),
    [EV.healthStatus]: (e) => {
      if (e.payload?.state === 'ok') healthOk();
    },
    // Another surface changed a thread: the drop shows what it wrote.
    [EV.threadUpdated]: (e) => {
      if (fromOtherWindow('drop', e.payload) && typeof e.payload?.id === 'string') session.reload(e.payload.id);
    }
  };
  for (const [name, cb] of Object.entries(handlers)) stops.push(listen(name, cb));
  stops.push(watchLiveReplies((snapshot) => session.setLiveReplies(snapshot), { ask: () => ask('chat_live_replies', {}), listen }));

  // 5. What the glyph shows.
  stops.push(
    followActivity({ dictation: env.dictation(listen, ask), set: (i) => page.setActivity(i), on: listen, call: ask, voiceStored: env.voiceStored })
  );

  // 6. Unmounting stops every subscription.
  return () => {
    live = false;
    for (const stop of stops.splice(0)) stop();
  };
}
