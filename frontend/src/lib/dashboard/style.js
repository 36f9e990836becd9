// The writing style page's reading of rules: labels, the filter and search,
// grouping by where a rule applies, and what makes an editor dirty.

export const EVERYWHERE = 'all surfaces';

export function sourceLabel(source) {
  if (source === 'stated') return 'Your rule';
  if (source === 'learned') return 'Learned from your edits';
  return 'Observed in your writing';
}

export function surfaceLabel(surface) {
  return surface === EVERYWHERE ? 'Everywhere' : surface;
}

/** The rules of an answer, whatever else it carries. */
export function rulesOf(answer) {
  return (Array.isArray(answer?.rules) ? answer.rules : []).filter((r) => r && r.note && typeof r.note === 'object');
}

/** Every distinct surface of the list, sorted. */
export function surfaces(rules) {
  return [...new Set(rules.map((r) => r.note.surface).filter((s) => typeof s === 'string' && s !== ''))].sort();
}

/** The rules shown: by filter and search text, grouped with "all surfaces" first. */
export function groups(rules, { filter = 'all', search = '' } = {}) {
  const q = search.toLowerCase();
  const shown = rules.filter(
    (r) =>
      (filter === 'all' || r.note.surface === filter) &&
      `${r.note.bullet ?? ''} ${r.note.surface ?? ''}`.toLowerCase().includes(q)
  );
  const names = [...new Set(shown.map((r) => r.note.surface))].sort((a, b) =>
    a === EVERYWHERE ? -1 : b === EVERYWHERE ? 1 : a < b ? -1 : a > b ? 1 : 0
  );
  return names.map((surface) => ({ surface, title: surfaceLabel(surface), rules: shown.filter((r) => r.note.surface === surface) }));
}

export function ruleLine(rule) {
  return sourceLabel(rule.note.source) + (rule.edited ? ' · Edited by you' : '') + (rule.enabled ? '' : ' · Off');
}

/** Whether an open editor has something to save. */
export function editorDirty(ed) {
  if (!ed) return false;
  if (ed.isNew) return ed.text.trim() !== '' || ed.promote;
  const r = ed.rule;
  return ed.text !== r.note.bullet || ed.surface !== r.note.surface || ed.enabled !== r.enabled || ed.promote;
}

export function canSave(ed, busy) {
  return !!ed && !busy && ed.text.trim() !== '' && ed.surface.trim() !== '' && editorDirty(ed);
}

/** The save body of an editor. */
export function saveBody(ed) {
  return {
    note_id: ed.isNew ? 0 : ed.rule.note.note_id,
    revision: ed.isNew ? 0 : ed.rule.revision,
    expected: ed.isNew ? null : ed.rule.note,
    bullet: ed.text,
    surface: ed.surface,
    enabled: ed.enabled,
    promote: ed.promote
  };
}

/** The save body of a rule's switch. */
export function toggleBody(rule) {
  return {
    note_id: rule.note.note_id,
    revision: rule.revision,
    expected: rule.note,
    bullet: rule.note.bullet,
    surface: rule.note.surface,
    enabled: !rule.enabled,
    promote: false
  };
}
