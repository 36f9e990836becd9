// A thread's messages as they are kept, and the threads read back from the
// store joined with those the panel made before they were read.

import { INBOX_ID } from './nudges.js';

/** Kept messages think no longer, and keep only the tool steps that ended. */
export function cleanMessages(list) {
  return list.map((m) => {
    const out = { ...m, thinking: false };
    if (m.role === 'assistant' && m.tools) {
      const tools = m.tools.filter((t) => t.status !== 'running');
      if (tools.length) out.tools = tools;
      else delete out.tools;
    }
    return out;
  });
}

/**
 * The stored threads `loaded` joined with the threads made in memory since
 * the page started: a stored thread already in memory is skipped, and one
 * the panel went on in memory (the same conversation, outside the inbox)
 * takes the newer messages after its stored ones. `currentId`, the thread on
 * screen, follows its stored record. The threads in memory come first.
 */
export function mergeLoaded(inMemory, loaded, currentId) {
  const ids = new Set(inMemory.map((t) => t.id));
  let rest = [...inMemory];
  const merged = [];
  for (const t of loaded) {
    if (ids.has(t.id)) continue;
    const twin = rest.find((m) => m.id !== INBOX_ID && m.threadId === t.threadId);
    if (twin) {
      rest = rest.filter((m) => m !== twin);
      merged.push({ ...t, messages: [...t.messages, ...twin.messages], updatedAt: Math.max(t.updatedAt, twin.updatedAt) });
      if (currentId === twin.id) currentId = t.id;
    } else {
      merged.push(t);
    }
  }
  return { threads: [...rest, ...merged], currentId };
}
