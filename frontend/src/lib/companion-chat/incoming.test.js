import { describe, it, expect } from 'vitest';
import { incomingNote, welcomeThread, openChatRequest } from './incoming.js';

const ids = () => {
  let n = 0;
  return () => `id${++n}`;
};

describe('a message from the program', () => {
  it.each([[null], ['text'], [{}], [{ text: '   ' }], [{ text: null }]])('%j carries no note', (payload) => {
    expect(incomingNote(payload, { newId: ids(), now: () => 7 })).toBeNull();
  });

  it('keeps what it says and fills in what it leaves out', () => {
    const full = { id: 'n1', text: 'Hi', source: 'update', createdAt: 42, cta: { page: 'p' }, tags: { a: 1 } };
    expect(incomingNote(full, { newId: ids(), now: () => 7 })).toEqual(full);
    expect(incomingNote({ text: 'Hi', createdAt: 'soon' }, { newId: ids(), now: () => 7 })).toEqual({
      id: 'id1',
      text: 'Hi',
      source: null,
      createdAt: 7,
      cta: null,
      tags: null
    });
  });

  it("the welcome becomes a thread of one message a beat, the first marked as the welcome's", () => {
    const t = welcomeThread({ text: 'Hello! ||| I am Tarnwick. |||' }, { unread: true, newId: ids(), now: () => 9 });
    expect(t).toMatchObject({ id: 'id1', threadId: 'companion-id2', createdAt: 9, updatedAt: 9, source: 'welcome', unread: true });
    expect(t.messages).toEqual([
      { role: 'assistant', content: 'Hello!', source: 'welcome' },
      { role: 'assistant', content: 'I am Tarnwick.', source: null }
    ]);
    expect(typeof t.title).toBe('string');
  });
});

describe('a request to open the chat', () => {
  it.each([
    [
      { source: 'tray', attachment: ' héllo ', attachment_private: true, prefill: 'Explain', auto_send: true },
      { source: 'tray', has_attachment: true, attachment_chars: 7, has_prefill: true, auto_send: true },
      { attachment: ' héllo ', attachmentPrivate: true, prefill: 'Explain', autoSend: true }
    ],
    [
      { attachment: '   ', attachment_private: true, prefill: '' },
      { source: 'unknown', has_attachment: false, attachment_chars: 0, has_prefill: false, auto_send: false },
      { attachment: null, attachmentPrivate: false, prefill: '', autoSend: false }
    ],
    [
      null,
      { source: 'unknown', has_attachment: false, attachment_chars: 0, has_prefill: false, auto_send: false },
      { attachment: null, attachmentPrivate: false, prefill: null, autoSend: false }
    ],
    [
      { source: '', attachment: 5, prefill: 3, auto_send: 'yes' },
      { source: 'unknown', has_attachment: false, attachment_chars: 0, has_prefill: false, auto_send: false },
      { attachment: null, attachmentPrivate: false, prefill: null, autoSend: false }
    ]
  ])('%j', (payload, props, rest) => {
    expect(openChatRequest(payload)).toEqual({ props, ...rest });
  });
});
