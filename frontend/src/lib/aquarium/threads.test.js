import { describe, it, expect } from 'vitest';
import { matchThreads, groupThreads, rowTime, rowPreview, listed } from './threads.js';

const at = (y, mo, d, h = 12, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const NOW = at(2026, 12, 28, 15, 30);

describe('the chat window thread list', () => {
  const threads = [
    { id: 'inbox', title: 'Inbox', updatedAt: NOW, messages: [] },
    { id: 'agent', title: 'Agent', updatedAt: NOW, messages: [] },
    { id: 'a', title: 'Trip planning', updatedAt: at(2026, 12, 28, 9), messages: [{ role: 'user', content: 'The Zeppelin museum?' }] },
    { id: 'b', title: 'Budget', updatedAt: at(2026, 12, 27, 0, 1), messages: [{ role: 'assistant', content: 'Rent is due' }] },
    { id: 'c', title: 'Garden', updatedAt: at(2026, 12, 22), messages: [] },
    { id: 'd', title: 'Old', updatedAt: at(2026, 11, 1), messages: [] }
  ];

  it('lists every chat but the inbox and the agent, and a search finds titles and messages, case aside', () => {
    expect(matchThreads(threads, '').map((t) => t.id)).toEqual(['a', 'b', 'c', 'd']);
    expect(matchThreads(threads, '  zeppelin ').map((t) => t.id)).toEqual(['a']);
    expect(matchThreads(threads, 'BUDG').map((t) => t.id)).toEqual(['b']);
    expect(matchThreads(threads, 'inbox')).toEqual([]);
    expect(listed({ id: 'x' })).toBe(true);
  });

  it('groups by the local day: today, yesterday, the week before and earlier, empty groups left out', () => {
    const groups = groupThreads(matchThreads(threads, ''), NOW);
    expect(groups.map((g) => [g.label, g.threads.map((t) => t.id)])).toEqual([
      ['Today', ['a']],
      ['Yesterday', ['b']],
      ['Previous 7 days', ['c']],
      ['Earlier', ['d']]
    ]);
    expect(groupThreads([threads[5]], NOW).map((g) => g.label)).toEqual(['Earlier']);
  });

  it('a row shows the clock today, the weekday within the week, else the date', () => {
    expect(rowTime(at(2026, 12, 28, 9, 5), NOW, 'en-US')).toBe('9:05 AM');
    expect(rowTime(at(2026, 12, 24), NOW, 'en-US')).toBe('Thu');
    expect(rowTime(at(2026, 11, 1), NOW, 'en-US')).toBe('Nov 1');
    expect(rowTime(undefined, NOW)).toBe('');
  });

  it('previews the last message with content, without Markdown marks, on one line and cut to 90 characters', () => {
    const long = '**Bold** `code` # head\n> quote   and _more_ ' + 'x'.repeat(100);
    expect(rowPreview({ messages: [{ content: 'first' }, { content: long }, { content: '   ' }] })).toBe(
      ('Bold code head quote and more ' + 'x'.repeat(100)).slice(0, 90)
    );
    expect(rowPreview({ messages: [] })).toBe('');
  });
});
