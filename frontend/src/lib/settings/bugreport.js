// What the bug report page shows of a collected report and of a send.

export const PREVIEW_LIMIT = 120_000;

/** The details line of a collected report: size, short id, and the cut note. */
export function reportLine(report, formatBytes) {
  const id = String(report?.report_id ?? '').slice(0, 8);
  let line = `${formatBytes(Number(report?.bytes) || 0)} · report ${id}`;
  if (String(report?.preview ?? '').length > PREVIEW_LIMIT) {
    line += ` · showing the first ${PREVIEW_LIMIT / 1000}k characters (all of it is sent)`;
  }
  return line;
}

/** The lines shown after a send. */
export function resultLines(result) {
  if (!result) return null;
  if (result.sent) {
    const messages = Number(result.messages) || 0;
    const expected = Number(result.expected_messages) || 0;
    let incomplete = '';
    if (messages < expected) {
      incomplete =
        `Only ${messages} of ${expected} parts uploaded, so the diagnostics are incomplete.` +
        (result.error ? ` ${result.error}` : '') +
        ' The full copy is saved on this computer.';
    }
    return {
      sent: true,
      title: 'Report sent. Thank you.',
      reference: `Quote this reference if you get in touch: ${result.report_id ?? ''}`,
      incomplete
    };
  }
  return {
    sent: false,
    title: 'Could not send the report.',
    error: result.error || 'Unknown error.',
    saved: result.saved_path ? 'A full copy is saved on this computer, so you can attach it to an email instead.' : ''
  };
}

/** The status line after sharing the last rewrite. */
export function shareStatus(answer) {
  return answer?.status === 'sent'
    ? 'Rewrite shared. Thank you!'
    : 'Rewrite saved for sharing. We’ll retry the upload automatically.';
}

/** The status line after switching automatic sharing. */
export function autoShareStatus(enabled) {
  return enabled
    ? 'Automatic sharing is on for future rewrites.'
    : 'Automatic sharing is off. Pending automatic uploads were removed.';
}
