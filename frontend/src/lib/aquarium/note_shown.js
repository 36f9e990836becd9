// The note the drop shows beside itself: one shows for its hold time (which
// counts only while the user is at the computer and the pointer is not on
// the drop or the note), then its beats sink into the drop and it folds
// into the unread ones. It can be dismissed, opened (answered in the drop,
// or in the chat window when that is up) or its button run. A press on its
// text takes the keyboard, so that the text can be selected.
import { beats, ctaStep, ctaSource } from './notes.js';
import { holdMs, idleOf, createHold, PRESENT_IDLE_S } from './attention.js';
import { sinkMs } from './stack.js';

/**
 * `page` gives and takes: `shown()`/`setShown(n)` the note drawn;
 * `sinking()`/`setSinking(v)` whether its beats sink; `session()` and
 * `host()`; `open()` that the composer is open; `parked()` that a closed
 * stack waits for its reply; `dragging()`; `paused()` that something else
 * holds the note's time (the pointer on the drop, a drag, a sinking stack);
 * `reduced()`; `windowOpen()`; `following()` a follow to another display
 * under way (a promise, or null) and `follow(now)`; `openWindow(thread,
 * trigger)`; `openComposer()`; `record(name, props)`; `moved()` once a note
 * that was drawn has gone (its old pixels are to go). `holdClock` is the
 * hold's clock (the real one unless given).
 */
export function createNoteShow(page, holdClock = undefined) {
  let hold = null;
  let sinceShown = 0;
  // The pointer over the shown note: its hold waits meanwhile.
  let hovered = false;
  let focused = false;
  let sinkTimer = null;
  // The session's note last acted on, and whether the next comes from the unread ones.
  let seen = null;
  let nextFromUnread = false;

  // The session's current note changed: none (the shown one went), one
  // that folds straight into the unread ones (the composer is open, or a
  // reply is parked), or one to show, on the display the user is on.
  function changed(n) {
    seen = n?.id ?? null;
    const fromUnread = nextFromUnread;
    nextFromUnread = false;
    const session = page.session();
    if (!n) return stop();
    if (page.open() || page.parked()) return session.foldNote(true);
    (async () => {
      const following = page.following();
      if (following) await following;
      const host = page.host();
      if (!fromUnread && !page.open() && !page.dragging() && host && (await host.elsewhere())) await page.follow(true);
      if (session.note?.id === n.id && !page.open()) show(n, fromUnread);
    })();
  }

  function show(n, fromUnread = false) {
    hold?.stop();
    page.setShown(n);
    sinceShown = Date.now();
    hovered = false;
    const ms = holdMs(n);
    const props = (extra) => ({ tier: n.tier, beats: beats(n.text).length, ...extra });
    const host = page.host();
    const session = page.session();
    (async () => {
      // A chime only for a user who is at the computer; the hold counts
      // only the seconds they are.
      let idle = Infinity;
      try {
        idle = idleOf(await host.idleSeconds());
      } catch {
        /* not known: taken as away */
      }
      const chimed = host.chime(n.tier, idle);
      session.noteEvent('nudge_card_shown', n, props({ text_len: n.text.length, hold_ms: ms, present: idle < PRESENT_IDLE_S, chimed, from_unread: fromUnread }));
    })();
    hold = createHold({
      hold: ms,
      idle: () => host.idleSeconds(),
      paused: () => hovered || page.paused() || page.sinking(),
      ended: () => page.open() || page.shown()?.id !== n.id,
      expire: (stats) => {
        session.noteEvent('nudge_card_expired', n, props(stats));
        foldShown();
      },
      clock: holdClock
    });
  }

  // The page lets go of a note: its hold ends and it is no longer drawn;
  // the keyboard taken for the note goes back where it was (`giveBack`
  // false: the page keeps it, or the chat window takes it).
  function stop(giveBack = true) {
    hold?.stop();
    hold = null;
    page.setShown(null);
    page.setSinking(false);
    clearTimeout(sinkTimer);
    if (focused && giveBack && !page.open()) page.host()?.blur(true);
    focused = false;
  }

  // Folded or dismissed at rest, the note's bubbles first sink into the
  // drop; the session folds (or drops) it once they are down, and only when
  // it is still the note shown. The keyboard goes back and the hold ends at once.
  function sink(then) {
    const n = page.shown();
    if (!n || page.sinking()) return;
    hold?.stop();
    hold = null;
    if (focused) page.host()?.blur(true);
    focused = false;
    page.setSinking(true);
    clearTimeout(sinkTimer);
    sinkTimer = setTimeout(() => {
      page.setSinking(false);
      if (page.shown()?.id !== n.id) return;
      page.setShown(null);
      page.moved();
      if (page.session().note?.id === n.id) then(n);
    }, sinkMs(beats(n.text).length, page.reduced()) + 40);
  }
  const foldShown = () => sink(() => page.session().foldNote(true));

  // A note's button: recorded, then its action runs in the program or the
  // dashboard opens where it points (recorded here unless `props` is none).
  function runCta(cta, props) {
    const step = ctaStep(cta);
    const host = page.host();
    if (props) page.record(step.event, { ...step.props, ...props });
    if (step.action !== undefined)
      Promise.resolve()
        .then(() => host.runMessageAction(step.action))
        .catch((e) => console.warn(`aquarium: message action failed: ${e}`));
    else host.openDashboard(step.page);
  }

  return {
    /** The session's note now: acted on when it is another than last time. */
    follow(n) {
      if ((n?.id ?? null) !== seen) changed(n);
    },
    /** The next note changed to is one brought up from the unread ones. */
    fromUnread() {
      nextFromUnread = true;
    },
    stop,
    /** The shown note folds into the unread ones at once. */
    fold(giveBack = true) {
      stop(giveBack);
      page.session()?.foldNote(true);
    },
    sink,
    foldShown,
    /** The pointer came onto the note (true) or left it. */
    hover(on) {
      hovered = on;
    },
    /** Whether the note has shown for at least `ms`. */
    shownFor: (ms) => Date.now() - sinceShown >= ms,
    // A press on a note's text (not on its buttons or links) takes the
    // keyboard through the host, so that its text can be selected.
    press(e) {
      if (e.target instanceof Element && e.target.closest('button, a')) return;
      if (!focused) page.host()?.focus();
      focused = true;
    },
    dismiss() {
      const n = page.shown();
      if (!n || page.sinking()) return;
      page.session().noteEvent('nudge_card_dismissed', n);
      sink((x) => page.session().dismiss(x));
    },
    cta() {
      const n = page.shown();
      if (!n?.cta) return;
      const step = ctaStep(n.cta);
      page.session().noteEvent(step.event, n, step.props);
      runCta(n.cta, null);
      stop();
      page.session().dismiss(n);
    },
    // A bubble made from a note keeps its button; it dismisses nothing. The
    // source is that of the note's first beat.
    ctaBubble(m) {
      runCta(m.cta, { source: ctaSource(page.session().messages, m) });
    },
    // A note is opened: in the chat window when it is up (on the note's
    // thread), else answered in the drop.
    async reply() {
      const n = page.shown();
      if (!n) return;
      const wasFocused = focused;
      const session = page.session();
      stop(false);
      if (page.windowOpen()) {
        // The keyboard the page took for the note is let go, not handed back:
        // the chat window takes it.
        if (wasFocused) page.host().blur(false);
        session.noteEvent('nudge_card_opened', n, { opened_in: 'chat_window' });
        const thread = await session.threadFor(n);
        return page.openWindow(thread, 'notification');
      }
      session.noteEvent('nudge_card_opened', n, { opened_in: 'drop' });
      await session.replyTo(n);
      page.openComposer();
    },
    /** The page goes. */
    end() {
      hold?.stop();
      clearTimeout(sinkTimer);
    }
  };
}
