// The referral programme as the dashboard shows it: progress, friends, the
// invite fields and what a send or a claim answered.
import { readJSON, writeJSON, readText, writeText } from '$lib/storage.js';

export const SEEN_KEY = 'tarnwick-ref-seen';
export const DISMISSED_KEY = 'tarnwick-promo-dismissed:refer-a-friend';

const num = (v, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

function friendsOf(status) {
  if (Array.isArray(status.friends)) return status.friends.filter((f) => f && typeof f === 'object');
  if (!Array.isArray(status.invites)) return [];
  return status.invites
    .filter((i) => i && typeof i === 'object')
    .map((i) => ({
      label: i.email,
      email: i.email,
      stage: i.activated ? 'activated' : i.joined ? 'joined' : 'invited',
      invited_at: i.created_at ?? null,
      last_sent_at: i.last_sent_at ?? null,
      joined_at: null,
      activated_at: null,
      progress: null
    }));
}

/** The status with its derived values filled in. */
export function readStatus(raw) {
  const s = raw && typeof raw === 'object' ? raw : {};
  const goal = num(s.goal, 5) || 5;
  const credits = num(s.credits, num(s.activated));
  const friends = friendsOf(s);
  const reward = s.reward && typeof s.reward === 'object' ? s.reward : null;
  return {
    goal,
    credits,
    invited: typeof s.invited === 'number' ? s.invited : friends.length,
    joined: num(s.joined),
    activated: num(s.activated),
    reward,
    complete: reward !== null || credits >= goal,
    bonus: s.bonus_credit === true,
    link: typeof s.link === 'string' ? s.link : '',
    canClaim: s.can_claim === true,
    minUses: num(s.activation?.min_uses, 5),
    minDays: num(s.activation?.min_days, 2),
    friends
  };
}

/** How many invite fields are offered at least. */
export const inviteFieldCount = (st) => Math.min(3, Math.max(1, st.goal - st.credits));

/** The fields padded to `count` empty ones, plus one more when all are filled. */
export function fillFields(fields, count) {
  const out = [...fields];
  while (out.length < count) out.push('');
  if (out.every((f) => f.trim() !== '')) out.push('');
  return out;
}

/** The sidebar card's line. */
export function cardLine(st) {
  if (st.credits > 0) {
    const left = st.goal - st.credits;
    return `${left} more ${left === 1 ? 'friend' : 'friends'} to get free merch.`;
  }
  if (st.joined > 0) return `${st.joined} of ${st.invited} joined. None activated yet.`;
  if (st.invited > 0) return `${st.invited} invited. None joined yet.`;
  return 'Invite 5 friends to get free merch.';
}

/** "3 days ago" style, or '' without an instant (Unix seconds or ISO text). */
export function relativeTime(at, nowMs = Date.now()) {
  if (at === null || at === undefined || at === '') return '';
  const ms = typeof at === 'number' ? at * 1000 : Date.parse(String(at));
  if (!Number.isFinite(ms)) return '';
  const s = Math.max(0, Math.round((nowMs - ms) / 1000));
  const unit = (n, w) => `${n} ${w}${n === 1 ? '' : 's'} ago`;
  if (s < 60) return 'just now';
  if (s < 3600) return unit(Math.floor(s / 60), 'minute');
  if (s < 86400) return unit(Math.floor(s / 3600), 'hour');
  return unit(Math.floor(s / 86400), 'day');
}

/** A friend's stage line. */
export function stageLine(f, st, nowMs = Date.now()) {
  const when = (t) => {
    const r = relativeTime(t, nowMs);
    return r ? ` ${r}` : '';
  };
  if (f.stage === 'activated') return `Activated${when(f.activated_at)}. One merch credit.`;
  if (f.stage === 'joined') {
    if (!f.progress) return `Joined${when(f.joined_at)}. Not activated yet.`;
    const uses = Math.min(num(f.progress.uses), st.minUses);
    const days = Math.min(num(f.progress.days), st.minDays);
    return `Joined${when(f.joined_at)}. ${uses} of ${st.minUses} uses on ${days} of ${st.minDays} days.`;
  }
  return `Invited${when(f.last_sent_at)}. Hasn't signed up yet.`;
}

const list = (v) => (Array.isArray(v) ? v.map(String) : []);

/** The notice and error lines after a send, the addresses to keep, and how many went out. */
export function sendOutcome(answer) {
  const a = answer && typeof answer === 'object' ? answer : {};
  const out = list(a.sent).length + list(a.resent).length;
  const notice = [];
  if (out > 0) notice.push(`${out} ${out === 1 ? 'invite' : 'invites'} on the way.`);
  const cooldown = list(a.cooldown);
  if (cooldown.length) {
    notice.push(`${cooldown.join(', ')} ${cooldown.length === 1 ? 'was' : 'were'} invited recently. You can nudge them again tomorrow.`);
  }
  const already = list(a.already_user);
  if (already.length) notice.push(`${already.join(', ')} ${already.length === 1 ? 'is' : 'are'} already on Tarnwick.`);
  if (list(a.self).length) notice.push("You can't refer yourself.");
  if (a.limit_reached === true) notice.push('Daily invite limit reached. The rest can go tomorrow.');
  const errors = [];
  const invalid = list(a.invalid);
  const failed = list(a.failed);
  if (invalid.length) errors.push(`Doesn't look like an email address: ${invalid.join(', ')}`);
  if (failed.length) errors.push(`Couldn't send to ${failed.join(', ')}. Try again?`);
  return { sentCount: out, notice: notice.join(' '), error: errors.join(' '), keep: [...invalid, ...failed] };
}

/** The progress last shown to the user. */
export function readSeen() {
  const v = readJSON(SEEN_KEY, null);
  const o = v && typeof v === 'object' ? v : {};
  return { activated: num(o.activated), joined: num(o.joined), reward: o.reward === true };
}

/**
 * What is new since the last look, and the record to keep: {progress,
 * newCredits, newJoins, newlyComplete}. Stores the record.
 */
export function celebrationCheck(st) {
  const progress = Math.min(st.credits / st.goal, 1) * 100;
  const seen = readSeen();
  const newCredits = Math.max(0, st.credits - seen.activated);
  const newJoins = Math.max(0, st.joined - seen.joined);
  const newlyComplete = st.reward !== null && !seen.reward;
  writeJSON(SEEN_KEY, {
    activated: Math.max(seen.activated, st.activated),
    joined: Math.max(seen.joined, st.joined),
    reward: seen.reward || st.reward !== null
  });
  return { progress, newCredits, newJoins, newlyComplete };
}

/** The message for what is new, or ''. */
export function celebrationMessage({ newCredits, newJoins, newlyComplete }) {
  if (newlyComplete) return '';
  if (newCredits > 0) return `+${newCredits} merch credit${newCredits === 1 ? '' : 's'} since you last looked!`;
  if (newJoins > 0) return `+${newJoins} ${newJoins === 1 ? 'friend' : 'friends'} joined since you last looked!`;
  return '';
}

export const cardDismissed = () => readText(DISMISSED_KEY) === '1';
export const dismissCard = () => writeText(DISMISSED_KEY, '1');
