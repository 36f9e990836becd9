// The texts of the memory import: what a report says was found and kept.

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

/** "1 conversation (12 messages) and 2 notes", or "nothing importable found". */
export function reportSummary(r) {
  const parts = [];
  const conversations = Number(r?.conversations) || 0;
  const documents = Number(r?.documents) || 0;
  if (conversations > 0)
    parts.push(`${plural(conversations, 'conversation', 'conversations')} (${Number(r?.turns) || 0} messages)`);
  if (documents > 0) parts.push(plural(documents, 'note', 'notes'));
  return parts.length ? parts.join(' and ') : 'nothing importable found';
}

export function resultLine(report, preview) {
  const summary = reportSummary(report);
  const source = report?.source ?? 'the export';
  if (preview) return `Would import ${summary} from ${source}. Nothing was written yet. Hit Import to go ahead.`;
  const fresh = Number(report?.snapshots_new) || 0;
  const known = Number(report?.snapshots_existing) || 0;
  const skipped = Number(report?.skipped) || 0;
  return (
    `Imported ${summary} from ${source}: ${fresh} new ${fresh === 1 ? 'memory' : 'memories'}` +
    (known ? `, ${known} already known` : '') +
    (skipped ? `, ${skipped} skipped` : '') +
    '. Ask Tarnwick about it any time.'
  );
}

/** The outcome of an import_data answer: {report} or {error}. */
export function readAnswer(answer) {
  if (!answer || answer.ok === false || answer.state === 'failed')
    return { error: (answer && typeof answer.error === 'string' && answer.error) || 'import failed' };
  if (answer.report && typeof answer.report === 'object') return { report: answer.report };
  return { error: 'import finished without a report' };
}
