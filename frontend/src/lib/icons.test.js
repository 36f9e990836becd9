import { describe, it, expect } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { render } from 'svelte/server';
import Icon from './Icon.svelte';
import { noteIcon } from './chat/nudges.js';
import { kindIcon } from './settings/ignore.js';

// Characters a stock desktop's fonts may lack: technical symbols, shapes,
// dingbats and emoji. Plain arrows (←, →) stay: every desktop's sans font has them.
const MISSING = /[\u2300-\u23ff\u25a0-\u27bf\u2900-\u2bff\ufe0f\u{1f000}-\u{1faff}]/u;

const drawn = (name) => render(Icon, { props: { name } }).body;

function svelteFiles(dir) {
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f);
    return statSync(p).isDirectory() ? svelteFiles(p) : p.endsWith('.svelte') ? [p] : [];
  });
}

describe('icons', () => {
  it.each([
    ['note', ['health', 'work_patterns_analysis', 'update', 'referral_invite', 'feature_tour', 'morning_brief', 'evening_wrap', 'other'].map(noteIcon)],
    ['ignore rule', ['app', 'domain'].map(kindIcon)],
    ['buttons', ['stop', 'close', 'check', 'copy', 'redo', 'replay', 'play', 'collapse', 'spark', 'forward']]
  ])('draws every %s mark as lines, not as a character', (_, names) => {
    for (const name of names) {
      const svg = drawn(name);
      expect(svg, name).toMatch(/<(path|rect|circle)\b/);
      expect(svg.replace(/<[^>]*>/g, '').trim(), name).toBe('');
    }
  });

  it('draws nothing for a name it does not know', () => {
    expect(drawn('no-such-mark')).not.toMatch(/<(path|rect|circle)\b/);
  });

  it('leaves no symbol character a desktop may lack in the pages', () => {
    const root = join(import.meta.dirname, '..');
    const found = svelteFiles(root)
      .filter((p) => !/(^|\/)(Icon|ChatIcon)\.svelte$/.test(p))
      .flatMap((p) =>
        readFileSync(p, 'utf8')
          .split('\n')
          // Comments may name a character; only what the page can draw counts.
          .map((line, i) => [line.replace(/<!--.*?-->|\/\/.*$|\/\*.*?\*\//g, ''), i + 1])
          .filter(([line]) => MISSING.test(line))
          .map(([line, n]) => `${relative(root, p)}:${n}: ${line.trim()}`)
      );
    expect(found).toEqual([]);
  });
});
