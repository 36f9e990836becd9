// What the program sends the chat panel: a message for the inbox or the
// screen, the onboarding's welcome, a request to open the chat.
import { beats } from '../chat/nudges.js';
import { defaultTitle } from '../chat/titles.js';

/** A message from the program as a note, or null when it has no text. */
export function incomingNote(payload, { newId, now }) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const text = String(p.text ?? '');
  if (!text.trim()) return null;
  return {
    id: p.id ?? newId(),
    text,
    source: p.source ?? null,
    createdAt: Number.isFinite(p.createdAt) ? p.createdAt : now(),
    cta: p.cta ?? null,
    tags: p.tags ?? null
  };
}

/** The onboarding's welcome as a thread of its own, one message a beat. */
export function welcomeThread(note, { unread, newId, now }) {
  const messages = beats(note.text).map((content, i) => ({ role: 'assistant', content, source: i === 0 ? 'welcome' : null }));
  const at = now();
  return {
    id: newId(),
    title: defaultTitle(messages),
    threadId: `companion-${newId()}`,
    createdAt: at,
    updatedAt: at,
    messages,
    source: 'welcome',
    unread
  };
}

/**
 * A request to open the chat: what it carries for the composer (an
 * attachment, a text to put there and whether to send it at once) and the
 * fields its analytics event records.
 */
export function openChatRequest(payload) {
  const p = payload ?? {};
  const att = typeof p.attachment === 'string' ? p.attachment : '';
  const hasAttachment = att.trim() !== '';
  return {
    props: {
      source: typeof p.source === 'string' && p.source ? p.source : 'unknown',
      has_attachment: hasAttachment,
      attachment_chars: hasAttachment ? Array.from(att).length : 0,
      has_prefill: typeof p.prefill === 'string' && p.prefill !== '',
      auto_send: p.auto_send === true
    },
    attachment: hasAttachment ? att : null,
    attachmentPrivate: hasAttachment && p.attachment_private === true,
    prefill: typeof p.prefill === 'string' ? p.prefill : null,
    autoSend: p.auto_send === true
  };
}
