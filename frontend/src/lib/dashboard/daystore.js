// Day summaries and day chats, kept per date in local storage. Reading
// tolerates anything; a write keeps the 120 newest dates; storage errors
// are never the user's problem.
import { readJSON, writeJSON } from '$lib/storage.js';
import { marked } from 'marked';
import DOMPurify from 'dompurify';

export const SUMMARIES = 'tarnwick.daysummaries.v1';
export const CHATS = 'tarnwick.daychats.v1';
export const CAP = 120;

function readMap(key) {
  const v = readJSON(key, null);
  return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
}

function writeCapped(key, map) {
  const dates = Object.keys(map).sort();
  while (dates.length > CAP) delete map[dates.shift()];
  writeJSON(key, map);
}

export function readSummary(date) {
  const e = readMap(SUMMARIES)[date];
  return e && typeof e === 'object' && typeof e.markdown === 'string' && e.markdown !== '' ? e : null;
}

export function summarizedDates() {
  const map = readMap(SUMMARIES);
  return new Set(Object.keys(map).filter((d) => readSummaryFrom(map, d)));
}

function readSummaryFrom(map, d) {
  const e = map[d];
  return e && typeof e === 'object' && typeof e.markdown === 'string' && e.markdown !== '';
}

export function writeSummary(entry) {
  const map = readMap(SUMMARIES);
  map[entry.date] = entry;
  writeCapped(SUMMARIES, map);
}

export function deleteSummary(date) {
  const map = readMap(SUMMARIES);
  delete map[date];
  writeJSON(SUMMARIES, map);
}

export function readChat(date) {
  const e = readMap(CHATS)[date];
  return Array.isArray(e?.messages) ? e.messages.filter((m) => m && typeof m === 'object') : [];
}

export function writeChat(date, messages) {
  const map = readMap(CHATS);
  map[date] = {
    messages: messages.map((m) => {
      const out = { role: m.role, content: m.content };
      if (m.attachment) out.attachment = m.attachment;
      return out;
    })
  };
  writeCapped(CHATS, map);
}

export function deleteChat(date) {
  const map = readMap(CHATS);
  delete map[date];
  writeJSON(CHATS, map);
}

/** Every " ||| " separator becomes a paragraph break. */
export function cleanText(text) {
  return String(text ?? '').replace(/\s*\|\|\|\s*/g, '\n\n');
}

/** Markdown to sanitised HTML. */
export function renderMarkdown(text) {
  return DOMPurify.sanitize(marked.parse(cleanText(text), { async: false }));
}

const EDIT_TAGS = ['p', 'br', 'strong', 'em', 'del', 'code', 'pre', 'blockquote', 'ul', 'ol', 'li', 'a',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'span', 'div'];

/** The HTML of an edited summary, reduced to the allowed elements and attributes. */
export function sanitizeEdited(html) {
  return DOMPurify.sanitize(String(html ?? ''), {
    ALLOWED_TAGS: EDIT_TAGS,
    ALLOWED_ATTR: ['href', 'title', 'class'],
    ALLOW_DATA_ATTR: false
  });
}

/** A random UUID (generation ids). */
export function uuid() {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
