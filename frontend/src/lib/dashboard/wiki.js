// The wiki's light text form: [[target|label]] links, **bold**, headings
// and list items; no HTML is interpreted.

export const FILTERS = Object.freeze([
  { id: 'all', label: 'All pages' },
  { id: 'person', label: 'People' },
  { id: 'project', label: 'Projects' },
  { id: 'org', label: 'Organizations' },
  { id: 'topic', label: 'Topics' },
  { id: 'tool', label: 'Tools' }
]);

export const LIST_LIMIT = 500;

/** Lower-cased letters and digits; every other run becomes one hyphen, none at the ends. */
export function slugify(text) {
  return String(text ?? '')
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, '-')
    .replace(/^-+/, '')
    .replace(/-+$/, '');
}

const LINK = /\[\[([^\]|]*?)(?:\|([^\]]*?))?\]\]/g;

/** Inline pieces: {text}, {bold}, {link: {label, slug}}. */
export function inline(text) {
  const out = [];
  const s = String(text ?? '');
  let last = 0;
  const plain = (t) => {
    const parts = t.split('**');
    parts.forEach((p, i) => {
      if (p === '') return;
      // Odd pieces sit between a pair of markers; an unpaired last marker stays text.
      if (i % 2 === 1 && i < parts.length - 1) out.push({ bold: p });
      else out.push({ text: i % 2 === 1 ? `**${p}` : p });
    });
  };
  for (const m of s.matchAll(LINK)) {
    if (m.index > last) plain(s.slice(last, m.index));
    const target = m[1].trim();
    const label = (m[2] ?? m[1]).trim();
    out.push({ link: { label: label || target, slug: slugify(target) } });
    last = m.index + m[0].length;
  }
  if (last < s.length) plain(s.slice(last));
  return out;
}

/** Blocks, one per non-empty line: {heading, level}, {item}, {para}, each with inline pieces. */
export function blocks(text) {
  return String(text ?? '')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '')
    .map((l) => {
      const h = /^(#{1,4})\s+(.*)$/.exec(l);
      if (h) return { kind: h[1].length >= 3 ? 'subheading' : 'heading', parts: inline(h[2]) };
      const li = /^[-*•]\s+(.*)$/.exec(l);
      if (li) return { kind: 'item', parts: inline(li[1]) };
      return { kind: 'para', parts: inline(l) };
    });
}

/** A summary for lists: links reduced to their labels. */
export function cleanSummary(text) {
  return String(text ?? '').replace(LINK, (_m, target, label) => (label ?? target).trim());
}

/** The list answers come as a list of pages or as {pages}. */
export function pagesOf(answer) {
  const list = Array.isArray(answer) ? answer : Array.isArray(answer?.pages) ? answer.pages : [];
  return list.filter((p) => p && typeof p.slug === 'string');
}

/** The edit fields of a page record. */
export function fieldsOf(record) {
  return {
    summary: record?.page?.summary ?? '',
    body: record?.draft_body ?? '',
    corrections: record?.corrections ?? ''
  };
}

export function isDirty(editing, record, fields) {
  if (!editing || !record) return false;
  const f = fieldsOf(record);
  return fields.summary !== f.summary || fields.body !== f.body || fields.corrections !== f.corrections;
}

/** The save body of an edit (also of "Resume automatic updates"). */
export function saveBody(record, fields, resume) {
  return {
    slug: record.page.slug,
    revision: record.revision,
    expected_body: record.page.body ?? '',
    expected_summary: record.page.summary ?? '',
    summary: fields.summary,
    body: fields.body,
    corrections: fields.corrections,
    resume
  };
}
