// Sending a message from the composer or the queue. While a reply runs it
// waits in the queue; once nothing runs, a game phrase, the onboarding's
// first question or a yes to a waiting workflow package acts before a
// reply is asked for. A queued message leaves the composer alone: what is
// there is a draft typed since.
import { asksForGame } from '../aquarium/flappy.js';
import { firstExchangeMayAnswer, scriptedAnswer } from '../chat/referral.js';
import { isYes } from '../chat/workflow.js';

/**
 * `turns` is the conversation's turns; `composer()` gives the composer's
 * `{ text, attachment, attachmentPrivate }` and `clearComposer()` empties
 * it. `beforeSend()` runs first (the welcome stops playing). The actions
 * for what is not a question: `game(text, attachment)` opens the game,
 * `revealWaiting()` says a workflow package waits for a yes and
 * `reveal(text)` shows it, `scripted(text, reply)` answers the
 * onboarding's first question from its written answer.
 */
export function createSender({ turns, composer, clearComposer, call, record, beforeSend, game, revealWaiting, reveal, scripted }) {
  // The onboarding's first question has its answer written beforehand:
  // asked in the welcome's thread before anything else, it is answered
  // from there. While the program is asked for it, nothing else is sent.
  let askingScript = false;
  async function answeredFromScript(t, clear) {
    if (turns.sending || !t || !firstExchangeMayAnswer(turns.messages)) return false;
    askingScript = true;
    const exchange = await call('firstExchange', {}).catch(() => null);
    askingScript = false;
    const reply = scriptedAnswer(exchange, t);
    if (!reply || turns.sending || !firstExchangeMayAnswer(turns.messages)) return false;
    record('onboarding_first_question_sent', {});
    clear();
    scripted(t, reply);
    return true;
  }

  /** Sends the composer's message (`item` null) or a queued `item`. */
  return async function send(item = null) {
    if (askingScript) return;
    beforeSend();
    const fromComposer = item === null;
    const typed = fromComposer ? composer() : null;
    const t = String(fromComposer ? typed.text : item.text ?? '').trim();
    if (!t) {
      if (!turns.sending && turns.queue.length) turns.submitNext();
      return;
    }
    const att = fromComposer ? typed.attachment : item.attachment ?? null;
    const priv = fromComposer ? typed.attachmentPrivate : !!item.attachmentPrivate;
    const clear = () => {
      if (fromComposer) clearComposer();
    };
    if (turns.sending) {
      turns.enqueue(t, att, priv);
      clear();
      return;
    }
    if (asksForGame(t)) {
      clear();
      game(t, att);
      return;
    }
    // Only the welcome's thread waits for the program's answer.
    if (!att && firstExchangeMayAnswer(turns.messages) && (await answeredFromScript(t, clear))) return;
    if (turns.sending) {
      turns.enqueue(t, att, priv);
      clear();
      return;
    }
    if (revealWaiting() && isYes(t)) {
      clear();
      reveal(t);
      return;
    }
    turns.start(t, att, priv);
    clear();
  };
}
