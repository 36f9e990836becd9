// The script of the video tutorial the settings replay: after the key
// demonstration the companion plays seven clips, and the script moves from
// one to the next by watching the user: on LinkedIn, in its post box, a
// rewrite there, an edit of it, then a conversation box anywhere and a
// rewrite in it. There is no time limit on any wait: the user leaves with
// Escape (`close`).
import {
  onLinkedIn,
  isTextField,
  isLinkedInTextField,
  landedInLinkedIn,
  fieldIdentity,
  sameField,
  isMessagingField
} from './fields.js';

export const POLL_MS = 500;
// The script's parts in their order: the welcome, LinkedIn, a conversation,
// and the last clip's end.
export const TUTORIAL_PARTS = Object.freeze(['tutorial-intro', 'tutorial-linkedin', 'tutorial-messaging', 'tutorial-outro']);

/**
 * `call(cmd, args)`: host commands; `clip(n)`: asks the companion to play
 * clip n; `welcome(start)`: starts or clears the companion's welcome mode;
 * `step(name)`: the script's analytics step; `wait(ms)`: a timer of the
 * page; `now()`: the clock; `onShellFaded()`: the page's close button goes;
 * `reached(part)`: the script began one of its four parts (TUTORIAL_PARTS).
 */
export function createVideoScript({ call, clip, welcome, step, wait, now = () => Date.now(), onShellFaded = () => {}, reached = () => {} }) {
  let closed = false;
  let lastStarted = null;
  let lastLanded = null;
  const landWaiters = new Set();
  const endWaiters = new Set();
  const quiet = (p) => Promise.resolve(p).catch(() => null);

  function rewriteStarted(payload) {
    lastStarted = { at: now(), payload: payload ?? {} };
  }
  function rewriteLanded(payload) {
    lastLanded = { at: now(), payload: payload ?? {} };
    for (const w of [...landWaiters]) w(lastLanded);
  }
  function videoEnded(n) {
    for (const w of [...endWaiters]) w(n);
  }

  // Resolves with true once a rewrite received at or after `since` matches,
  // with false when the replay closes first.
  function landed(since, match) {
    if (lastLanded && lastLanded.at >= since && match(lastLanded.payload)) return Promise.resolve(true);
    return new Promise((resolve) => {
      const w = (l) => {
        if (l === null || (l.at >= since && match(l.payload))) {
          landWaiters.delete(w);
          resolve(l !== null);
        }
      };
      landWaiters.add(w);
    });
  }
  function clipEnded(n) {
    return new Promise((resolve) => {
      const w = (got) => {
        if (got === null || got === n) {
          endWaiters.delete(w);
          resolve(got !== null);
        }
      };
      endWaiters.add(w);
    });
  }

  async function snapshot() {
    const s = await quiet(call('tutorial_focused_snapshot'));
    return s && typeof s === 'object' ? s : {};
  }
  // Polls the focused field until `test` holds in `polls` polls in a row;
  // the snapshot that made it hold, or null once closed.
  async function until(test, polls = 1) {
    let run = 0;
    while (!closed) {
      const s = await snapshot();
      if (closed) return null;
      run = test(s) ? run + 1 : 0;
      if (run >= polls) return s;
      await wait(POLL_MS);
    }
    return null;
  }

  // The post box to tell apart from the next field: the focused one when it
  // can be told again, else the box the last rewrite started in.
  async function remember() {
    const s = await snapshot();
    if (isLinkedInTextField(s) && fieldIdentity(s)) return s;
    const p = lastStarted?.payload;
    if (p && landedInLinkedIn(p) && fieldIdentity(p)) return p;
    return s;
  }

  const both = (...ps) => Promise.all(ps).then((r) => r.every((x) => x !== false));
  const open = () => !closed;

  async function run() {
    reached('tutorial-intro');
    step('tutorial_start');
    welcome(true);
    await wait(90);
    if (!open()) return false;
    await quiet(call('welcome_cinematic_appear'));
    await wait(700);
    if (!open()) return false;
    await quiet(call('welcome_cinematic_slide_corner', { durationS: 2.2 }));
    await wait(350);
    if (!open()) return false;
    onShellFaded();
    await wait(450);
    if (!open()) return false;
    await quiet(call('welcome_cinematic_end'));
    await quiet(call('tutorial_set_active', { active: true }));
    clip(1);

    // LinkedIn: its page, its post box, a rewrite there, an edit of it.
    const start = now();
    reached('tutorial-linkedin');
    step('tutorial_linkedin_open');
    if (!(await until(onLinkedIn))) return false;
    step('tutorial_linkedin_reached');
    clip(2);
    if (!(await until(isLinkedInTextField, 2))) return false;
    step('tutorial_linkedin_post_focused');
    clip(3);
    if (!(await both(wait(2500), landed(start, landedInLinkedIn))) || !open()) return false;
    await wait(1000);
    if (!open()) return false;
    step('tutorial_linkedin_option_pressed');
    clip(4);
    await wait(2500);
    if (!open()) return false;
    let field = await remember();
    const editFrom = now();
    step('tutorial_linkedin_waiting_edit');
    if (!(await landed(editFrom, landedInLinkedIn)) || !open()) return false;
    await wait(1000);
    if (!open()) return false;
    step('tutorial_linkedin_edit_landed');
    clip(5);
    await wait(1500);
    if (!open()) return false;
    field = await remember();

    // A conversation: a messenger's box, or another LinkedIn box reached
    // after leaving the post (its messages).
    reached('tutorial-messaging');
    step('tutorial_messaging_intro');
    let left = false;
    const elsewhere = (s) => {
      if (isMessagingField(s)) return true;
      if (onLinkedIn(s) && !isTextField(s)) {
        left = true;
        return false;
      }
      if (!isLinkedInTextField(s)) return false;
      if (sameField(s, field)) {
        field = s;
        left = false;
        return false;
      }
      return left;
    };
    if (!(await until(elsewhere, 2))) return false;
    step('tutorial_messaging_reached');
    const chatFrom = now();
    clip(6);
    if (!(await both(wait(2500), landed(chatFrom, () => true))) || !open()) return false;
    await wait(1000);
    if (!open()) return false;
    step('tutorial_messaging_rewrite_landed');
    clip(7);
    reached('tutorial-outro');

    if (!(await clipEnded(7)) || !open()) return false;
    return true;
  }

  function close() {
    if (closed) return false;
    closed = true;
    for (const w of [...landWaiters]) w(null);
    for (const w of [...endWaiters]) w(null);
    return true;
  }

  return {
    run,
    close,
    rewriteStarted,
    rewriteLanded,
    videoEnded,
    get closed() {
      return closed;
    }
  };
}
