// Sending a conversation to the desktop program, the reply streaming back
// over a channel, and stopping it.
import { Channel } from '../host.js';
import { call } from './commands.js';

export const SEND_WINDOW = 60;

/** One message as the desktop program takes it. */
export function toWire(m) {
  const out = { role: m.role, content: String(m.content ?? '') };
  const att = typeof m.attachment === 'string' ? m.attachment : '';
  if (att.trim() !== '') {
    const quoted = att
      .split('\n')
      .map((l) => `> ${l}`)
      .join('\n');
    out.content = `Selected text:\n${quoted}\n\n${m.content ?? ''}`;
    // The selection is private: only the question is remembered.
    if (m.attachmentPrivate) out.remember = String(m.content ?? '');
  }
  return out;
}

/**
 * Sends the last 60 messages with a channel whose messages go to
 * `onMessage`; resolves when the command returns.
 */
export function sendChat(messages, threadId, onMessage, generationId, { invoke = call, channel = Channel } = {}) {
  const ch = new channel(onMessage);
  const list = (messages ?? []).slice(-SEND_WINDOW).map(toWire);
  return invoke('chatSend', {
    messages: list,
    threadId: threadId ?? null,
    generationId: generationId ?? null,
    channel: ch
  });
}

export function cancelChat(generationId, { invoke = call } = {}) {
  return invoke('chatCancel', { generationId });
}

/** A fresh generation id. */
export function newGenerationId() {
  try {
    if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  } catch {
    /* no secure context */
  }
  const r = Array.from({ length: 8 }, () => Math.floor(Math.random() * 36).toString(36)).join('');
  return `gen-${Date.now()}-${r}`;
}

export function newUuid() {
  try {
    if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  } catch {
    /* fall through */
  }
  const h = () => Math.floor(Math.random() * 0x10000).toString(16).padStart(4, '0');
  return `${h()}${h()}-${h()}-4${h().slice(1)}-a${h().slice(1)}-${h()}${h()}${h()}`;
}
