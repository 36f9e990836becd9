import { describe, expect, it } from 'vitest';
import { splitIdentity, addedSections } from './identity.js';

describe('splitIdentity', () => {
  it.each([
    ['no file, nothing added', '(no identity file found)', '', ''],
    ['no file, a digest', '(no identity file found)\n\n## Memory digest\nthe digest\n', '', '## Memory digest\nthe digest'],
    ['a profile alone', 'Name: Ada\n\nLikes tea.\n', 'Name: Ada\n\nLikes tea.\n', ''],
    ['a profile, digest and corrections', 'Name: Ada\n\n## Memory digest\nWorks on Tarnwick.\n\n\n## User-corrected memories\nTea: Likes tea\n',
      'Name: Ada', '## Memory digest\nWorks on Tarnwick.\n\n\n## User-corrected memories\nTea: Likes tea'],
    ['corrections only', 'Name: Ada\n\n\n## User-corrected memories\nTea\n', 'Name: Ada', '## User-corrected memories\nTea'],
    ['an empty profile with a digest', '\n\n## Memory digest\nd\n', '', '## Memory digest\nd'],
    ['a heading of the user\'s own is kept', 'Name: Ada\n## Likes\n- tea\n', 'Name: Ada\n## Likes\n- tea\n', ''],
    ['windows line ends', 'Name: A\r\n\r\n## Memory digest\r\nd\r\n', 'Name: A', '## Memory digest\nd'],
    ['not a string', null, '', '']
  ])('%s', (_, doc, own, added) => {
    expect(splitIdentity(doc)).toEqual({ own, added });
  });

  it('names the added sections in words', () => {
    expect(addedSections('## Memory digest\nWorks on Tarnwick.\n\n\n## User-corrected memories\nTea: Likes tea')).toEqual([
      { title: 'What Tarnwick has gathered from your work', body: 'Works on Tarnwick.' },
      { title: 'Your corrections to wiki pages', body: 'Tea: Likes tea' }
    ]);
    expect(addedSections('')).toEqual([]);
  });
});
