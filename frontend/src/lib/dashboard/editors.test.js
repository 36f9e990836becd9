import { describe, it, expect } from 'vitest';
import { slugify, inline, blocks, cleanSummary, isDirty, fieldsOf } from './wiki.js';
import { groups, editorDirty, canSave, ruleLine } from './style.js';

describe('wiki text', () => {
  it.each([
    ['Project Atlas', 'project-atlas'],
    ['Q3 plan (final)', 'q3-plan-final'],
    ['  --Zoë & Co.  ', 'zoë-co'],
    ['', '']
  ])('slug of %j is %j', (t, want) => expect(slugify(t)).toBe(want));

  it('reads links with and without labels, bold text and a lone marker', () => {
    expect(inline('See [[Project Atlas|Atlas]] and [[ Bob ]], **now** or **never')).toEqual([
      { text: 'See ' },
      { link: { label: 'Atlas', slug: 'project-atlas' } },
      { text: ' and ' },
      { link: { label: 'Bob', slug: 'bob' } },
      { text: ', ' },
      { bold: 'now' },
      { text: ' or ' },
      { text: '**never' }
    ]);
    expect(inline('<b>not html</b>')).toEqual([{ text: '<b>not html</b>' }]);
  });

  it('splits lines into headings, items and paragraphs', () => {
    expect(blocks('# Top\n\n### Sub\n- one\n* two\n• three\nplain\n#nospace').map((b) => b.kind)).toEqual([
      'heading', 'subheading', 'item', 'item', 'item', 'para', 'para'
    ]);
    expect(cleanSummary('Met [[Ann Lee|Ann]] at [[Acme]].')).toBe('Met Ann at Acme.');
  });

  it('is dirty only while editing a changed field', () => {
    const record = { page: { summary: 's' }, draft_body: 'b', corrections: '' };
    expect(isDirty(true, record, fieldsOf(record))).toBe(false);
    expect(isDirty(true, record, { ...fieldsOf(record), corrections: 'c' })).toBe(true);
    expect(isDirty(false, record, { ...fieldsOf(record), corrections: 'c' })).toBe(false);
  });
});

describe('writing rules', () => {
  const rule = (id, bullet, surface, extra = {}) => ({
    note: { note_id: id, bullet, surface, source: 'learned' }, revision: 1, enabled: true, edited: false, ...extra
  });
  const rules = [rule(1, 'Be brief', 'Slack'), rule(2, 'Warm tone', 'all surfaces'), rule(3, 'No jargon', 'Code')];

  it('groups everywhere first, then surfaces alphabetically, and searches the surface too', () => {
    expect(groups(rules).map((g) => g.title)).toEqual(['Everywhere', 'Code', 'Slack']);
    expect(groups(rules, { search: 'SLACK' }).flatMap((g) => g.rules.map((r) => r.note.note_id))).toEqual([1]);
    expect(groups(rules, { filter: 'Code' }).map((g) => g.surface)).toEqual(['Code']);
  });

  it('knows when an editor can save', () => {
    const r = rules[0];
    const open = { rule: r, isNew: false, text: 'Be brief', surface: 'Slack', enabled: true, promote: false };
    expect(editorDirty(open)).toBe(false);
    expect(editorDirty({ ...open, promote: true })).toBe(true);
    expect(canSave({ ...open, text: 'Be very brief' }, false)).toBe(true);
    expect(canSave({ ...open, text: 'Be very brief' }, true)).toBe(false);
    // "An app or website" empties the surface: nothing to save until one is typed.
    expect(canSave({ ...open, text: 'Be very brief', surface: ' ' }, false)).toBe(false);
    expect(canSave({ rule: null, isNew: true, text: '  ', surface: 'all surfaces', enabled: true, promote: false }, false)).toBe(false);
    expect(ruleLine(rule(4, 'x', 'y', { edited: true, enabled: false }))).toBe('Learned from your edits · Edited by you · Off');
  });
});
