// Nudges in the companion chat: the inbox thread that collects them as
// notes, the card shown while the panel is closed (its pages, hold and
// chime), and the labels of notes.
import { newUuid } from './send.js';

export const INBOX_ID = 'inbox';
export const INBOX_THREAD_ID = 'companion-inbox';
export const INBOX_MAX = 200;
export const PAGE_CHARS = 120;
export const PAGE_MS = 6000;
export const CARD_MAX_WALL_MS = 14400000;
export const WORKFLOW_NOTE = 'your workflow package is ready to be revealed ✨';
export const WORKFLOW_CARD = 'your workflow package is ready, tap to reveal it ✨';

/** The beats of a text: cut at "|||", trimmed, blanks dropped. */
export function beats(text) {
  return String(text ?? '')
    .split('|||')
    .map((b) => b.trim())
    .filter(Boolean);
}

/** A nudge is any message that is not a health or inline notice. */
export const isNotice = (source) => source === 'health' || source === 'inline';

const URGENT = ['health', 'meeting_prep', 'commitment_followup', 'promise_followup', 'inline_recovery', 'dictation', 'scheduled_rule'];
const DAILY = ['inline', 'morning_brief', 'evening_wrap', 'update', 'feature_release', 'work_checkin', 'work_patterns_analysis', 'team', 'imessage'];

/** {tier, minHoldMs, chime} for a source. */
export function tierOf(source) {
  if (URGENT.includes(source)) return { tier: 'urgent', minHoldMs: 30000, chime: 1 };
  if (DAILY.includes(source)) return { tier: 'daily', minHoldMs: 20000, chime: 0.75 };
  return { tier: 'tip', minHoldMs: 20000, chime: 0.5 };
}

/** What a page of a card shows: bold and italic markers gone, one line. */
export function visibleText(text) {
  return String(text ?? '')
    .replace(/\*\*|__|\*|_/g, '')
    .replace(/\s*\n\s*/g, ' ')
    .trim();
}

function sentences(text) {
  const one = String(text).replace(/\s*\n\s*/g, ' ').trim();
  return one.split(/(?<=[.!?…:])\s+/).filter(Boolean);
}

function wordRuns(sentence) {
  const runs = [];
  let cur = '';
  for (const w of sentence.split(/\s+/).filter(Boolean)) {
    const next = cur ? `${cur} ${w}` : w;
    if (visibleText(next).length > PAGE_CHARS && cur) {
      runs.push(cur);
      cur = w;
    } else {
      cur = next;
    }
  }
  if (cur) runs.push(cur);
  return runs;
}

/** The pages of a card. */
export function cardPages(text, source) {
  if (source === 'work_patterns_analysis') return [WORKFLOW_CARD];
  const pages = [];
  for (const beat of beats(text)) {
    if (visibleText(beat).length <= PAGE_CHARS) {
      pages.push(beat.replace(/\s*\n\s*/g, ' '));
      continue;
    }
    const pieces = sentences(beat).flatMap((s) => (visibleText(s).length > PAGE_CHARS ? wordRuns(s) : [s]));
    let cur = '';
    for (const p of pieces) {
      const next = cur ? `${cur} ${p}` : p;
      if (cur && visibleText(next).length > PAGE_CHARS) {
        pages.push(cur);
        cur = p;
      } else {
        cur = next;
      }
    }
    if (cur) pages.push(cur);
  }
  return pages.length ? pages : [String(text ?? '')];
}

export function holdMs(source, pages) {
  const { minHoldMs } = tierOf(source);
  return Math.max(minHoldMs, pages > 1 ? pages * PAGE_MS : 0);
}

/** The page shown after `attendedMs` of attended time. */
export function pageIndex(attendedMs, pages) {
  return Math.min(pages - 1, Math.floor(attendedMs / PAGE_MS));
}

/** A card's text as safe HTML: escaped, one line, **bold** kept. */
export function cardHtml(text) {
  const esc = String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;')
    .replace(/\s*\n\s*/g, ' ');
  return esc.replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>');
}

export function newInbox(now = Date.now()) {
  return {
    id: INBOX_ID,
    title: 'Inbox',
    threadId: INBOX_THREAD_ID,
    source: 'inbox',
    createdAt: now,
    updatedAt: now,
    messages: [],
    unread: false,
    unreadCount: 0
  };
}

/**
 * Adds a note to the inbox (made when missing and put first). Returns the
 * new thread list and whether anything was added. `flyoutOpen`: the
 * inbox's flyout shows, so the note counts as seen there.
 */
export function addNote(threads, note, { flyoutOpen = false } = {}) {
  const list = threads.slice();
  let i = list.findIndex((t) => t.id === INBOX_ID);
  let inbox = i >= 0 ? { ...list[i] } : newInbox(note.createdAt);
  const texts = note.source === 'work_patterns_analysis' ? [WORKFLOW_NOTE] : beats(note.text);
  const parts = texts.length ? texts : [String(note.text ?? '')];
  const noteId = newUuid();
  const msgs = parts.map((content, k) => ({
    role: 'assistant',
    content,
    noteId,
    createdAt: note.createdAt,
    ...(k === 0 ? { source: note.source ?? null } : {}),
    ...(k === parts.length - 1 && note.cta ? { cta: note.cta } : {})
  }));
  const prev = inbox.messages ?? [];
  const last = prev[prev.length - 1];
  if (msgs.length === 1 && last && last.role === 'assistant' && last.content === msgs[0].content) {
    if (!flyoutOpen && !inbox.unread) {
      inbox.unread = true;
      inbox.unreadCount = Math.max(1, inbox.unreadCount ?? 0);
      if (i >= 0) list[i] = inbox;
      return { threads: list, added: false, changed: true, inbox };
    }
    return { threads, added: false, changed: false, inbox };
  }
  inbox.messages = [...prev, ...msgs].slice(-INBOX_MAX);
  inbox.updatedAt = Math.max(inbox.updatedAt ?? 0, note.createdAt ?? 0);
  if (note.source === 'work_patterns_analysis') inbox.workflowReport = note.text;
  if (flyoutOpen) {
    inbox.unread = false;
    inbox.unreadCount = 0;
  } else {
    inbox.unread = true;
    inbox.unreadCount = (inbox.unreadCount ?? 0) + 1;
  }
  if (i >= 0) list.splice(i, 1);
  list.unshift(inbox);
  return { threads: list, added: true, changed: true, inbox };
}

/** The notes of the inbox, newest first: [{key, first, messages, source, createdAt}]. */
export function noteView(inbox) {
  const msgs = inbox?.messages ?? [];
  const notes = [];
  msgs.forEach((m, index) => {
    const last = notes[notes.length - 1];
    if (m.noteId && last && last.noteId === m.noteId) {
      last.messages.push(m);
    } else if (!m.noteId && last && !last.noteId && m.role === 'assistant' && !m.source) {
      last.messages.push(m);
    } else {
      notes.push({
        noteId: m.noteId ?? null,
        key: m.noteId ?? `legacy:${index}:${String(m.content ?? '').slice(0, 40)}`,
        first: index,
        messages: [m],
        source: m.source ?? null,
        createdAt: m.createdAt ?? inbox.updatedAt ?? 0
      });
    }
  });
  return notes.reverse();
}

const LABELS = {
  health: 'Health notice',
  update: 'Update notes',
  work_patterns_analysis: 'Workflow package',
  referral_invite: 'Invite a friend',
  referral_progress: 'Referral progress',
  promise_followup: 'Promise follow-up',
  work_checkin: 'Work check-in',
  meeting_prep: 'Meeting prep',
  commitment_followup: 'Upcoming commitment',
  morning_brief: 'Morning brief',
  evening_wrap: 'Evening wrap',
  feature_release: 'New feature',
  feature_discovery: 'Feature tip',
  feature_tour: 'Feature tour',
  dictation: 'Saved dictation'
};

function short(text) {
  const c = Array.from(text);
  return c.length > 30 ? c.slice(0, 27).join('') + '…' : text;
}

/** The mark (an icon name) an inbox row shows for a note of `source`. */
export function noteIcon(source) {
  switch (source) {
    case 'health':
      return 'warning';
    case 'work_patterns_analysis':
      return 'gift';
    case 'update':
      return 'redo';
    case 'referral_invite':
    case 'referral_progress':
      return 'person';
    case 'feature_release':
    case 'feature_discovery':
    case 'feature_tour':
      return 'camera';
    case 'morning_brief':
      return 'sun';
    case 'evening_wrap':
      return 'moon';
    default:
      return 'bell';
  }
}

export function noteLabel(note) {
  const first = note.messages[0];
  if (first?.role === 'user') return 'You';
  if (note.source === 'feature_tour') {
    const t = visibleText(first?.content ?? '');
    if (t) return short(t);
  }
  if (note.source && LABELS[note.source]) return LABELS[note.source];
  if (note.source) {
    const s = note.source.replace(/_/g, ' ');
    return s[0].toUpperCase() + s.slice(1);
  }
  const line = String(first?.content ?? '').split('\n')[0].trim();
  return line ? short(line) : 'Tarnwick';
}
