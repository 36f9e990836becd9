import { describe, it, expect } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

// Places and programs of other systems that a page shown on this one must
// not send its user to. Key names per system (Option, Command) are not
// places and stay where a page names them on purpose.
const OTHER_OS_WORDS = [
  'macOS', 'Mac OS', 'Mac', 'System Settings', 'System Preferences', 'Privacy & Security', 'iCloud', 'Finder',
  'Keychain', 'Spotlight', 'Launchpad', 'Activity Monitor', 'Application Support', 'Windows', 'File Explorer',
  'Explorer', 'Control Panel', 'Start menu', 'Task Manager', 'Credential Manager', 'Registry', 'AppData',
  'Program Files', '.exe', 'PowerShell', 'Command Prompt'
];

const letter = (c) => /[A-Za-z]/.test(c ?? '');

// The listed words a text holds as whole words.
function otherOsWords(text) {
  return OTHER_OS_WORDS.filter((w) => {
    for (let at = text.indexOf(w); at !== -1; at = text.indexOf(w, at + 1)) {
      const starts = at === 0 || !letter(text[at - 1]) || !letter(w[0]);
      const ends = !letter(text[at + w.length]) || !letter(w[w.length - 1]);
      if (starts && ends) return true;
    }
    return false;
  });
}

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.(svelte|js|html)$/.test(name) && !name.endsWith('.test.js') ? [p] : [];
  });
}

describe('words of this system', () => {
  it('finds the places of other systems as whole words only', () => {
    expect(otherOsWords('Open it in Finder on your Mac')).toEqual(['Mac', 'Finder']);
    expect(otherOsWords('isMacPlatform, Macintosh, windows')).toEqual([]);
  });

  it('no page, component or module names another system\'s places', () => {
    const src = join(dirname(fileURLToPath(import.meta.url)), '..');
    const found = sources(src)
      .map((p) => [p, otherOsWords(readFileSync(p, 'utf8'))])
      .filter(([, words]) => words.length > 0);
    expect(found).toEqual([]);
  });
});
