import { describe, it, expect } from 'vitest';
import { noteFrom, readNotes } from './notes.js';

describe('notes', () => {
  it.each([
    [{ text: ' Standup soon ', source: 'meeting_prep' }, { text: 'Standup soon', source: 'meeting_prep', tier: 'urgent' }],
    [{ text: 'An invoice', source: 'agent' }, { source: 'agent', tier: 'daily' }],
    [{ text: 'A tip' }, { source: 'agent', tier: 'daily' }],
    [{ text: 'Try this', source: 'feature_tip' }, { source: 'feature_tip', tier: 'tip' }]
  ])('a message %j becomes a note of its tier', (payload, want) => {
    expect(noteFrom(payload, 1000)).toMatchObject({ ...want, receivedAt: 1000 });
  });

  it.each([[{ text: '   ' }], [{}], [null], ['text']])('a message without text (%j) is no note', (payload) => {
    expect(noteFrom(payload)).toBe(null);
  });

  it('notes read back from the notes file keep only well-formed ones and learn their tier again', () => {
    const stored = [{ id: 'a', text: 'x', source: 'health' }, { id: 2, text: 'y' }, { id: 'c' }, null, { id: 'd', text: 'z', tier: 'urgent' }];
    expect(readNotes(stored)).toEqual([
      { id: 'a', text: 'x', source: 'health', tier: 'urgent' },
      { id: 'd', text: 'z', tier: 'tip' }
    ]);
    expect(readNotes({ notes: [] })).toEqual([]);
  });
});
