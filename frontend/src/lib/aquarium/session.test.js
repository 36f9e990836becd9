import { describe, it, expect } from 'vitest';
import { AquariumSession } from './session.js';

// A history kept in memory and a chat whose replies the test streams.
function rig() {
  const saved = [];
  const backend = {
    load: async () => ({ documents: [], quarantined: 0 }),
    save: async (id, body) => saved.push({ id, body: JSON.parse(body) }),
    remove: async () => {},
    archive: async () => {}
  };
  const streams = [];
  const cancelled = [];
  const session = new AquariumSession(() => {}, {
    backend,
    send: (messages, threadId, onMessage, generationId) =>
      new Promise((resolve) => streams.push({ messages, threadId, onMessage, generationId, end: resolve })),
    cancel: (g) => cancelled.push(g)
  });
  return { session, saved, streams, cancelled };
}

// Lets the promise chains of a send or a stream event run.
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('aquarium session', () => {
  it('a finished reply is saved in its thread', async () => {
    const { session, saved, streams } = rig();
    await session.load();
    session.send('Where is the museum?');
    await settle();
    streams[0].onMessage({ type: 'token', text: 'In the harbour.' });
    streams[0].onMessage({ type: 'done' });
    streams[0].end();
    await settle();
    await session.store.flush();
    expect(session.threads.map((t) => t.messages.map((m) => m.content))).toEqual([['Where is the museum?', 'In the harbour.']]);
    expect(saved.at(-1).body.messages.map((m) => m.role)).toEqual(['user', 'assistant']);
  });

  it('a wipe during a reply cancels it, and what arrives afterwards is neither shown nor saved', async () => {
    const { session, saved, streams, cancelled } = rig();
    await session.load();
    session.send('First question');
    await settle();
    streams[0].onMessage({ type: 'token', text: 'Done.' });
    streams[0].onMessage({ type: 'done' });
    streams[0].end();
    await settle();
    session.send('Second question');
    await settle();
    streams[1].onMessage({ type: 'token', text: 'Half an ans' });
    await session.store.flush();
    const savesBefore = saved.length;
    expect(savesBefore).toBeGreaterThan(0);
    session.reset();
    await settle();
    expect(cancelled).toEqual([streams[1].generationId]);
    expect(session.messages).toEqual([]);
    expect(session.sending).toBe(false);
    expect(session.threads).toEqual([]);
    streams[1].onMessage({ type: 'token', text: 'wer.' });
    streams[1].onMessage({ type: 'done' });
    streams[1].end();
    await settle();
    await session.store.flush();
    expect(saved.length).toBe(savesBefore);
    expect(session.messages).toEqual([]);
    expect(session.threads).toEqual([]);
    // The next question starts a thread of its own.
    session.send('After the wipe');
    await settle();
    expect(streams[2].threadId).not.toBe(streams[1].threadId);
    expect(streams[2].messages.map((m) => m.content)).toEqual(['After the wipe']);
  });
});
