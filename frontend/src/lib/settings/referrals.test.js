import { describe, it, expect, beforeEach } from 'vitest';
import {
  readStatus, inviteFieldCount, fillFields, cardLine, stageLine, sendOutcome, celebrationCheck, celebrationMessage, SEEN_KEY
} from './referrals.js';

beforeEach(() => {
  const m = new Map();
  globalThis.window = {
    localStorage: { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k) }
  };
});

describe('referrals', () => {
  it('reads the status: credits fall back to activations, old invite lists become friends, completion without a reward', () => {
    const st = readStatus({ goal: 5, activated: 5, invites: [{ email: 'a@x.io', joined: true, created_at: 1 }] });
    expect(st.credits).toBe(5);
    expect(st.complete).toBe(true);
    expect(st.reward).toBe(null);
    expect(st.friends).toEqual([
      { label: 'a@x.io', email: 'a@x.io', stage: 'joined', invited_at: 1, last_sent_at: null, joined_at: null, activated_at: null, progress: null }
    ]);
    expect(st.invited).toBe(1);
    expect(inviteFieldCount(readStatus({ goal: 5, credits: 4 }))).toBe(1);
    expect(inviteFieldCount(readStatus({ goal: 5, credits: 0 }))).toBe(3);
    expect(fillFields(['a@x.io'], 1)).toEqual(['a@x.io', '']);
    expect(fillFields([], 3)).toEqual(['', '', '']);
  });

  it('words the card and friend stages', () => {
    const rows = [
      [{ credits: 4 }, '1 more friend to get free merch.'],
      [{ credits: 2 }, '3 more friends to get free merch.'],
      [{ joined: 2, invited: 5 }, '2 of 5 joined. None activated yet.'],
      [{ invited: 3 }, '3 invited. None joined yet.'],
      [{}, 'Invite 5 friends to get free merch.']
    ];
    for (const [raw, want] of rows) expect(cardLine(readStatus({ goal: 5, ...raw }))).toBe(want);
    const st = readStatus({ activation: { min_uses: 5, min_days: 2 } });
    const now = Date.UTC(2026, 0, 10);
    const dayAgo = now / 1000 - 86400;
    expect(stageLine({ stage: 'joined', joined_at: dayAgo, progress: { uses: 9, days: 1 } }, st, now)).toBe(
      'Joined 1 day ago. 5 of 5 uses on 1 of 2 days.'
    );
    expect(stageLine({ stage: 'invited', last_sent_at: null }, st, now)).toBe("Invited. Hasn't signed up yet.");
    expect(stageLine({ stage: 'activated', activated_at: dayAgo - 86400 }, st, now)).toBe('Activated 2 days ago. One merch credit.');
  });

  it('reads a send answer into notices, errors and the addresses to keep', () => {
    const o = sendOutcome({ sent: ['a@x.io'], resent: [], cooldown: ['b@x.io', 'c@x.io'], already_user: ['d@x.io'], self: ['me@x.io'], invalid: ['nope'], failed: ['e@x.io'], limit_reached: true });
    expect(o.sentCount).toBe(1);
    expect(o.notice).toBe(
      '1 invite on the way. b@x.io, c@x.io were invited recently. You can nudge them again tomorrow. d@x.io is already on Tarnwick. You can\'t refer yourself. Daily invite limit reached. The rest can go tomorrow.'
    );
    expect(o.error).toBe("Doesn't look like an email address: nope Couldn't send to e@x.io. Try again?");
    expect(o.keep).toEqual(['nope', 'e@x.io']);
  });

  it('celebrates new progress once, and a completed reward only with a reward object', () => {
    const first = celebrationCheck(readStatus({ goal: 5, credits: 2, activated: 2, joined: 3 }));
    expect(first).toEqual({ progress: 40, newCredits: 2, newJoins: 3, newlyComplete: false });
    expect(celebrationMessage(first)).toBe('+2 merch credits since you last looked!');
    const again = celebrationCheck(readStatus({ goal: 5, credits: 2, activated: 2, joined: 4 }));
    expect(celebrationMessage(again)).toBe('+1 friend joined since you last looked!');
    const full = celebrationCheck(readStatus({ goal: 5, credits: 5, activated: 5, joined: 4 }));
    expect(full.newlyComplete).toBe(false);
    const reward = celebrationCheck(readStatus({ goal: 5, credits: 5, activated: 5, joined: 4, reward: {} }));
    expect(reward.newlyComplete).toBe(true);
    expect(celebrationMessage(reward)).toBe('');
    expect(JSON.parse(window.localStorage.getItem(SEEN_KEY))).toEqual({ activated: 5, joined: 4, reward: true });
  });
});
