// A health or inline message's own bug report: one at a time, its outcome
// shown for a moment; a failed one leads to the dashboard's report page.

/** How long a report's outcome stays shown on its message. */
export const REPORT_OUTCOME_MS = 4000;

/**
 * The report button's action. `send(text, details)` sends the report (a
 * promise of `{ sent }`); `details()` is what the panel adds to it now;
 * `record(name, props)` counts the press; `onFailed()` follows a report that
 * did not go. The page keeps each message's state (`getStates`/`setStates`:
 * 'sending', 'sent' or 'failed' by key) and whether one is under way
 * (`isBusy`/`setBusy`).
 */
export function createMessageReport({
  send,
  details,
  record,
  onFailed,
  getStates,
  setStates,
  isBusy,
  setBusy,
  later = (f, ms) => setTimeout(f, ms)
}) {
  return async function report(m, index) {
    if (isBusy()) return;
    setBusy(true);
    const key = `msg-${index}`;
    setStates({ ...getStates(), [key]: 'sending' });
    record('bug_report_pressed', { surface: 'notch', key });
    const r = await send(m.content, details());
    const sent = r?.sent === true;
    setStates({ ...getStates(), [key]: sent ? 'sent' : 'failed' });
    setBusy(false);
    later(() => {
      const { [key]: _done, ...rest } = getStates();
      setStates(rest);
    }, REPORT_OUTCOME_MS);
    if (!sent) onFailed();
  };
}
