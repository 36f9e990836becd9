// Flappy Quib's shared board: loaded once when the game starts, and a
// finished run's score (above 0) submitted, one submission at a time. The
// program makes the calls to the gateway; a failure only shows its text and
// the game stays playable.
import { entriesOf, rankOf } from './flappy.js';

const describe = (e) => (typeof e === 'string' ? e : typeof e?.message === 'string' ? e.message : String(e));

/**
 * `call(cmd, args)` is a host command; `clientId()` the anonymous id ('' for
 * none); `changed(state)` hears every change of {entries, rank, loading,
 * submitting, error}.
 */
export function createScoreboard({ call, clientId = () => '', changed = () => {} }) {
  const state = { entries: [], rank: null, loading: false, submitting: false, error: '' };
  const set = (patch) => {
    Object.assign(state, patch);
    changed({ ...state });
  };
  let queue = Promise.resolve();

  async function load() {
    set({ loading: true, error: '' });
    try {
      set({ entries: entriesOf(await call('flappy_leaderboard', {})), loading: false });
    } catch (e) {
      set({ loading: false, error: `load failed: ${describe(e)}` });
    }
  }

  /** Submits a run's score; a score of 0 submits nothing. Resolves once it is done. */
  function submit(name, score) {
    if (!(score > 0)) return queue;
    queue = queue.then(async () => {
      set({ submitting: true, rank: null, error: '' });
      const id = clientId();
      try {
        const answer = await call('flappy_score', { name, score, ...(id ? { client_id: id } : {}) });
        set({ submitting: false, entries: entriesOf(answer), rank: rankOf(answer) });
      } catch (e) {
        set({ submitting: false, error: `submit failed: ${describe(e)}` });
      }
    });
    return queue;
  }

  /** A new run starts: its rank and any error are cleared. */
  function started() {
    set({ rank: null, error: '' });
  }

  return { load, submit, started, get state() { return { ...state }; } };
}
