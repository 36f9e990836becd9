import { describe, it, expect } from 'vitest';
import { createScoreboard } from './scoreboard.js';

// A host whose answers the test holds until it lets them go.
function heldHost(answers) {
  const calls = [];
  const pending = [];
  const call = (cmd, args) => {
    calls.push({ cmd, args });
    return new Promise((resolve, reject) => pending.push(() => {
      const a = answers[cmd].shift();
      if (a instanceof Error) reject(a);
      else if (typeof a === 'string') reject(a);
      else resolve(a);
    }));
  };
  const release = async () => {
    while (pending.length) {
      pending.shift()();
      await new Promise((r) => setTimeout(r, 0));
    }
  };
  return { calls, call, release };
}

describe('flappy quib scoreboard', () => {
  it('loads the board, submits one run at a time and takes the board and rank of each answer', async () => {
    const board = [{ name: 'AB', score: 9 }];
    const after = [{ name: 'AB', score: 9 }, { name: 'TW', score: 4 }];
    const h = heldHost({
      flappy_leaderboard: [{ entries: board }],
      flappy_score: [{ entries: after, rank: 2 }, { entries: after, rank: '3' }]
    });
    const seen = [];
    const s = createScoreboard({ call: h.call, clientId: () => 'id-1', changed: (st) => seen.push(st) });
    const loaded = s.load();
    expect(s.state.loading).toBe(true);
    await h.release();
    await loaded;
    expect(s.state).toEqual({ entries: board, rank: null, loading: false, submitting: false, error: '' });

    // A run that ends at 0 submits nothing; two that end close together go one after the other.
    s.submit('TW', 0);
    const first = s.submit('TW', 4);
    const second = s.submit('TW', 2);
    await new Promise((r) => setTimeout(r, 0));
    expect(h.calls.map((c) => c.cmd)).toEqual(['flappy_leaderboard', 'flappy_score']);
    expect(s.state.submitting).toBe(true);
    await h.release();
    await first;
    await h.release();
    await second;
    expect(h.calls.slice(1)).toEqual([
      { cmd: 'flappy_score', args: { name: 'TW', score: 4, client_id: 'id-1' } },
      { cmd: 'flappy_score', args: { name: 'TW', score: 2, client_id: 'id-1' } }
    ]);
    expect(seen.some((st) => st.rank === 2 && !st.submitting)).toBe(true);
    // A rank that is not a number is none.
    expect(s.state).toEqual({ entries: after, rank: null, loading: false, submitting: false, error: '' });
  });

  it('shows what failed after "load failed: " or "submit failed: ", sends no empty id, and a new run clears the error', async () => {
    const h = heldHost({
      flappy_leaderboard: ['no score service is configured (gateway_base_url in config.toml)', {}],
      flappy_score: [new Error('500 ' + 'x'.repeat(140))]
    });
    const s = createScoreboard({ call: h.call });
    const loading = s.load();
    await h.release();
    await loading;
    expect(s.state.error).toBe('load failed: no score service is configured (gateway_base_url in config.toml)');
    const submitting = s.submit('?', 3);
    await new Promise((r) => setTimeout(r, 0));
    await h.release();
    await submitting;
    expect(h.calls[1]).toEqual({ cmd: 'flappy_score', args: { name: '?', score: 3 } });
    expect(s.state).toEqual({
      entries: [],
      rank: null,
      loading: false,
      submitting: false,
      error: `submit failed: 500 ${'x'.repeat(140)}`
    });
    s.started();
    expect(s.state.error).toBe('');
    // An answer without entries is an empty board ("Be the first!").
    const again = s.load();
    await h.release();
    await again;
    expect(s.state.entries).toEqual([]);
    expect(s.state.error).toBe('');
  });
});
