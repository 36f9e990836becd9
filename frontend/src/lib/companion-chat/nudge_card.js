// A nudge shown as a card on the resting panel: its pages, the time it
// stays (counted only while the user is at the computer), the cue that
// announces it and its end, whether it expired, was dismissed or opened.
import { cardPages, holdMs, pageIndex, tierOf, CARD_MAX_WALL_MS } from '../chat/nudges.js';

export const PAGE_TURN_MS = 260;
// Seconds without input after which the user counts as away from the card.
const AWAY_SECONDS = 30;
// Seconds without input after which a card comes without its chime.
const CHIME_IDLE_SECONDS = 120;

/** A note's own analytics fields: its source and the fields of its tags. */
export function noteProps(c) {
  const tags = c?.tags && typeof c.tags === 'object' && !Array.isArray(c.tags) ? c.tags : {};
  return { source: c?.source ?? 'unknown', ...tags };
}

/**
 * `call`/`tell` reach the program, `log(level, text)` its log, `record` the
 * analytics; `changed({ card, page, fading })` hears every change of what
 * the card shows; `unseen()` is told that an inboxed card went unread.
 */
export function createNudgeCard({
  call,
  tell,
  log,
  record,
  changed,
  unseen,
  later = (f, ms) => setTimeout(f, ms),
  cancel = (t) => clearTimeout(t),
  now = () => Date.now()
}) {
  let card = null;
  // A card that another took the place of before its time ran out (two
  // notes that come together, the second over the first): it comes back
  // once the one shown over it has run its time or was closed, so that
  // neither goes unread.
  let displaced = null;
  let page = 0;
  let fading = false;
  let cardTimer = null;
  let pageTimer = null;
  const emit = () => changed({ card, page, fading });

  async function idleSeconds() {
    try {
      return Number(await call('secondsSinceInput', {})) || 0;
    } catch {
      return 0;
    }
  }

  function active(on) {
    call('setNudgeCardActive', { active: on }).catch((e) =>
      log('warn', `set_nudge_card_active(${on}) failed: ${e?.message ?? e}`)
    );
    tell('setGlowBreathing', { breathing: on });
  }

  function end() {
    if (cardTimer) cancel(cardTimer);
    cardTimer = null;
    cancel(pageTimer);
    fading = false;
    if (card) active(false);
    card = null;
    emit();
  }

  // The next page: the text fades out, and the new page shows a moment later.
  function turnPage(next) {
    if (next === page || fading) return;
    fading = true;
    emit();
    pageTimer = later(() => {
      page = next;
      fading = false;
      emit();
    }, PAGE_TURN_MS);
  }

  // The card whose place was taken, again, once the card over it is gone.
  function showDisplaced() {
    const d = displaced;
    displaced = null;
    if (d) show(d);
  }

  async function show(c) {
    if (card && !card.inboxed && card.attended < card.hold && card.source !== c.source) displaced = card.note;
    end();
    const pages = cardPages(c.text, c.source);
    const hold = holdMs(c.source, pages.length);
    const { tier, chime } = tierOf(c.source);
    const started = now();
    card = { ...c, note: c, pages, hold, attended: 0, away: 0 };
    cancel(pageTimer);
    page = 0;
    fading = false;
    emit();
    active(true);
    log('info', `card shown source=${c.source} tier=${tier} win=false`);
    const mine = card;
    const idle = await idleSeconds();
    const chimed = chime > 0 && idle < CHIME_IDLE_SECONDS;
    if (chimed) tell('playNudgeCue', { volume: chime });
    record('nudge_card_shown', {
      ...noteProps(c),
      tier,
      text_len: c.text.length,
      beats: pages.length,
      hold_ms: hold,
      present: idle < AWAY_SECONDS,
      chimed
    });
    if (card !== mine) return;
    // The card's time runs only while the user is at the computer: a look
    // each second (the user away too, so a return is seen within the
    // second); the next look is set once this one's answer is in. Nothing
    // looks once the card has gone.
    const look = async () => {
      cardTimer = null;
      const away = (await idleSeconds()) >= AWAY_SECONDS;
      if (card !== mine) return;
      if (!away) mine.attended += 1000;
      else mine.away += 1000;
      turnPage(pageIndex(mine.attended, pages.length));
      if (mine.attended >= hold || now() - started >= CARD_MAX_WALL_MS) {
        record('nudge_card_expired', {
          ...noteProps(mine),
          tier,
          attended_ms: mine.attended,
          away_ms: mine.away,
          wall_ms: now() - started,
          beats: pages.length
        });
        if (mine.inboxed) unseen();
        end();
        showDisplaced();
        return;
      }
      cardTimer = later(look, 1000);
    };
    cardTimer = later(look, 1000);
  }

  return {
    show,
    end,
    /** The card's close button: an inboxed card waits in the inbox. */
    dismiss() {
      if (!card) return;
      if (card.inboxed) {
        record('nudge_card_sent_to_inbox', noteProps(card));
        unseen();
      } else {
        record('nudge_card_dismissed', noteProps(card));
      }
      end();
      showDisplaced();
    },
    /** The card opened in the chat; what it was, or null with no card. */
    open() {
      if (!card) return null;
      const was = card;
      record('nudge_card_opened', noteProps(card));
      end();
      return was;
    },
    get card() {
      return card;
    }
  };
}
