import { describe, it, expect } from 'vitest';
import { escapeRtf, decodeEntities, markdownToRtf, copyRichText } from './rich_copy.js';
import { renderMarkdown } from './chat/markdown.js';

const HEAD =
  '{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1{\\fonttbl{\\f0\\fswiss\\fcharset0 Calibri{\\*\\falt Arial};}' +
  '{\\f1\\fmodern\\fcharset0 Consolas{\\*\\falt Courier New};}}{\\colortbl;\\red10\\green102\\blue204;\\red110\\green110\\blue115;}';

describe('rich-text copy', () => {
  it('escapes text and decodes only the known entities', () => {
    const rows = [
      ['a{b}c\\d', 'a\\{b\\}c\\\\d'],
      ['é', '\\u233?'],
      ['😀', '\\u-10179?\\u-8704?'],
      ['a\tb\nc\u0001', 'a\\tab b\\line c']
    ];
    for (const [text, want] of rows) expect(escapeRtf(text)).toBe(want);
    expect(decodeEntities('&AMP; &#65; &#x42; &eacute; &#0; &nbsp;')).toBe('& A B &eacute; &#0; \u00a0');
  });

  it('writes paragraphs, headings and the document frame; an empty text has no paragraphs', () => {
    expect(markdownToRtf('')).toBe(`${HEAD}\n}`);
    expect(markdownToRtf('# Title\n\nSome *text* and `x{`')).toBe(
      `${HEAD}\n\\pard\\plain\\li0\\sa120\\sb120\\keepn\\f0\\fs24 {\\b\\fs36 Title}\\par\n` +
        '\\pard\\plain\\li0\\sa120\\f0\\fs24 Some {\\i text} and {\\f1\\fs20 x\\{}}'
    );
  });

  it('numbers lists from their start and nests a bullet list at level 1 of the same list', () => {
    const rtf = markdownToRtf('3. a\n4. b\n5. c\n   - inner');
    expect(rtf).toContain('{\\listtext 3.\\tab}a');
    expect(rtf).toContain('{\\listtext 5.\\tab}c');
    expect(rtf).toContain('\\levelnfc0\\levelnfcn0\\leveljc0\\leveljcn0\\levelfollow0\\levelstartat3');
    expect(rtf).toContain('\\pard\\plain\\ls1\\ilvl1\\fi-360\\li720\\sa120\\f0\\fs24 {\\listtext \\u9702?\\tab}inner');
    expect(rtf).toContain('\\ls1\\ilvl0\\fi-360\\li360\\sa40\\f0\\fs24 {\\listtext 3.\\tab}a');
    expect(rtf).toContain('{\\*\\listoverridetable{\\listoverride\\listid1\\listoverridecount0\\ls1}}');
    expect(markdownToRtf('- [x] done')).toContain('{\\listtext \\u8226?\\tab}\\u9745? done');
  });

  it('links only web and mail addresses; tables split 9000 twips', () => {
    expect(markdownToRtf('[go](https://e.com/"x")')).toContain(
      '{\\field{\\*\\fldinst{HYPERLINK "https://e.com/%22x%22"}}{\\fldrslt{\\ul\\cf1 go}}}'
    );
    const js = markdownToRtf('[label](javascript:alert(1))');
    expect(js).not.toContain('HYPERLINK');
    expect(js).toContain(' label');
    const table = markdownToRtf('| a | b |\n|---|--:|\n| 1 | 2 |');
    expect(table).toContain('\\cellx4500');
    expect(table).toContain('\\cellx9000');
    expect(table).toContain('\\pard\\plain\\intbl\\qr\\f0\\fs24 {\\b b}\\cell');
    expect(table.endsWith('\\row\n}')).toBe(true);
  });

  it('hands both forms to the host in one call', async () => {
    const sent = [];
    await copyRichText('**hi**', { inHost: true, call: async (cmd, args) => sent.push([cmd, args]) });
    expect(sent).toEqual([
      ['copy_rich_text', { plain: '**hi**', rtf: `${HEAD}\n\\pard\\plain\\li0\\sa120\\f0\\fs24 {\\b hi}}`, html: renderMarkdown('**hi**') }]
    ]);
    await expect(copyRichText('x', { inHost: true, call: async () => Promise.reject('clipboard busy') })).rejects.toBe('clipboard busy');
  });
});
