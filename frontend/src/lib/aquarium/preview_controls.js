// The drop's page opened in a plain browser: a preview host of its own is
// put behind the bridge before the page asks anything, and the preview's
// controls (the debug bar's buttons and the `tarnwickPreview` control
// object on the window, used by people trying the drop and by the page's
// tests) drive it. None of this exists inside the desktop program.
import { EV } from '../events.js';
import { normaliseTextSize } from '../storage.js';
import { inShell, previewOptions, createPreviewHost, installPreviewBridge, previewNote, dictationLevel, createTrace, SANDBOX_DOCK } from './preview.js';

const bridge = (win) => /** @type {any} */ (win).__TARNWICK__;

/**
 * The preview's host, installed behind the bridge, with its options read
 * from the address; null inside the desktop program.
 */
export function startPreview(win = globalThis.window) {
  if (inShell(win)) return null;
  const options = previewOptions(win.location.search, { width: win.innerWidth, height: win.innerHeight });
  const host = createPreviewHost({
    options,
    emit: (name, payload) => bridge(win)?.emit?.(name, payload),
    channel: (id, message) => bridge(win)?.channel?.(id, message)
  });
  installPreviewBridge(win, host);
  return { options, host };
}

/**
 * The preview's controls over the page. `page` gives and takes what they
 * reach: `setLog(line)`, `activity()`/`setActivity(a)`, `setDictating(on)`,
 * `setTextSize(percent)`, `setPushToOpen(on)`, `setWindowOpen(on)`,
 * `frame()` and `screen()` as drawn, `shown()` the note on screen and
 * `session()`.
 */
export function createPreviewControls(preview, page, win = globalThis.window) {
  const emit = (name, payload) => bridge(win)?.emit?.(name, payload);
  let dictating = null;

  // Dictation as the glyph shows it, with a level that moves like a voice's.
  function dictate(on) {
    clearInterval(dictating);
    dictating = null;
    page.setDictating(false);
    if (!on) {
      page.setActivity(null);
      return;
    }
    let n = 0;
    dictating = setInterval(() => page.setActivity({ kind: 'dictation', level: dictationLevel(n++) }), 33);
    page.setDictating(true);
  }
  const glyph = (kind) => page.setActivity(kind ? { kind, level: 0 } : null);

  function install() {
    if (!preview) return () => {};
    const { host, options } = preview;
    host.state.onLog = (line) => page.setLog(line);
    const onMove = (e) => host.pointerAt(e.clientX, e.clientY);
    const onPress = (e) => host.pressAt(e.clientX, e.clientY);
    win.addEventListener('pointermove', onMove, true);
    win.addEventListener('pointerdown', onPress, true);
    if (options.text !== 100) page.setTextSize(normaliseTextSize(options.text));
    if (options.push) page.setPushToOpen(true);
    if (options.hidden) emit(EV.aquariumHide, true);
    if (options.bg) win.document.body.style.background = `center / cover no-repeat url(${JSON.stringify(options.bg)})`;
    // The drop's outline as drawn each frame.
    const trace = createTrace();
    let tracing = win.requestAnimationFrame(function look(t) {
      const path = win.document.querySelector('svg.body path');
      const frame = page.frame();
      if (path && frame) {
        const r = path.getBBox();
        trace.add({ t, x: r.x, y: r.y, w: r.width, h: r.height, ear: Math.max(0, ...(frame.ears ?? [0])), outline: path.getAttribute('d'), display: page.screen()?.display ?? null });
      }
      tracing = win.requestAnimationFrame(look);
    });
    const session = () => page.session();
    /** @type {any} */ (win).tarnwickPreview = {
      deliver: (note) => emit(EV.message, note),
      nudge: (text, source) => emit(EV.message, previewNote('nudge', text, source)),
      agent: () => emit(EV.message, previewNote('agent')),
      events: (clear = false) => {
        const out = [...host.state.events];
        if (clear) host.state.events.length = 0;
        return out;
      },
      dictate: (on = true) => dictate(on),
      glyph: (kind) => glyph(kind),
      open: (prefill = '', autoSend = false, source = 'preview') => emit(EV.aquariumOpen, { prefill, autoSend, source }),
      close: () => emit(EV.aquariumClose, null),
      hide: (hidden = true) => emit(EV.aquariumHide, hidden),
      pushToOpen: (on = true) => page.setPushToOpen(on),
      dock: (d) => {
        try {
          win.localStorage.setItem(SANDBOX_DOCK, JSON.stringify(d));
        } catch {
          /* storage that cannot be written is ignored */
        }
        win.location.reload();
      },
      hitRects: () => host.state.hit.map((r) => ({ ...r })),
      notes: () => {
        const shown = page.shown();
        return { shown: shown?.id ?? null, unread: (session()?.waiting() ?? []).filter((n) => n.id !== shown?.id).map((n) => n.id) };
      },
      expireNotes: () => session()?.expireNotes(Number.POSITIVE_INFINITY) ?? [],
      messageActions: () => [...host.state.actions],
      thread: () => ({ id: session().threadId, document: host.state.threads.get(session().threadId) ?? null }),
      glass: () => host.state.glass.map((g) => ({ ...g })),
      calls: () => ({ ...host.state.counts }),
      copies: () => [...host.state.copies],
      setChatOpen: (flag) => page.setWindowOpen(flag === true),
      menuChoice: (choice) => (host.state.menuChoice = choice ?? null),
      display: () => host.display(),
      pointerTo: (id) => host.pointerTo(id),
      replyElsewhere: (on = true) => host.replyElsewhere(session().threadId, on),
      saveElsewhere: (messages) => host.saveElsewhere(session().threadId, messages),
      homeTo: (id) => host.homeTo(id),
      trace: (clear = false) => trace.read(clear),
      log: () => [...host.state.log]
    };
    return () => {
      win.removeEventListener('pointermove', onMove, true);
      win.removeEventListener('pointerdown', onPress, true);
      dictate(false);
      win.cancelAnimationFrame(tracing);
      delete (/** @type {any} */ (win).tarnwickPreview);
    };
  }

  return { install, dictate, glyph };
}
