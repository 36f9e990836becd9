// The About you page's text. The daemon serves the identity document its
// reads use: the user's own profile (or a marker line when there is no
// profile file), then what Tarnwick adds to it, the memory digest and the
// pages the user corrected, under headings of its own. Only the user's own
// part is theirs to edit: saving the whole document would write the digest
// and the corrections into the profile file, once more at every save.

const NO_FILE = '(no identity file found)';
const ADDED = ['## Memory digest', '## User-corrected memories'];

/** {own, added}: the user's profile text and what Tarnwick adds to it. */
export function splitIdentity(doc) {
  let text = typeof doc === 'string' ? doc.replace(/\r\n/g, '\n') : '';
  if (text.startsWith(NO_FILE)) text = text.slice(NO_FILE.length);
  let cut = -1;
  for (const heading of ADDED) {
    const at = text.startsWith(heading + '\n') ? 0 : text.indexOf('\n' + heading + '\n');
    if (at >= 0 && (cut < 0 || at < cut)) cut = at;
  }
  if (cut < 0) return { own: text.trim() === '' ? '' : text, added: '' };
  return { own: text.slice(0, cut).replace(/\s+$/, ''), added: text.slice(cut).trim() };
}

/** The added part as sections to show: [{title, body}], with headings in words. */
export function addedSections(added) {
  const titles = {
    'Memory digest': 'What Tarnwick has gathered from your work',
    'User-corrected memories': 'Your corrections to wiki pages'
  };
  const out = [];
  for (const block of String(added ?? '').split(/\n(?=## )/)) {
    const m = /^## ([^\n]+)\n?([\s\S]*)$/.exec(block.trim());
    if (!m) continue;
    const body = m[2].trim();
    if (body !== '') out.push({ title: titles[m[1].trim()] ?? m[1].trim(), body });
  }
  return out;
}
