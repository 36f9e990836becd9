// The day's feature on the companion chat's Dashboard button: the button
// glows while the daemon has a current step, its glow time has not passed and
// the user has not yet followed the button to it. The step the user went to
// is kept in local storage, so the glow does not come back with each window.
import { readText, writeText } from '../storage.js';

export const DASHBOARD_ACK_KEY = 'tarnwick.tour.dashboard-ack';
export const TOUR_FIRST_ASK_MS = 8000;
export const TOUR_ASK_EVERY_MS = 30 * 60 * 1000;

/** The current step of a `feature_tour_state` answer, or null. */
export function currentStep(answer) {
  const c = answer && typeof answer === 'object' ? answer.current : null;
  return c && typeof c === 'object' && c.id != null && typeof c.glow_until === 'number'
    ? { id: String(c.id), until: c.glow_until * 1000 }
    : null;
}

/** Whether the Dashboard button glows for `step` at `nowMs`. */
export function dashboardGlows(step, nowMs, ackedId = readText(DASHBOARD_ACK_KEY)) {
  return !!step && nowMs < step.until && step.id !== ackedId;
}

/** The user followed the button: this step glows no more. */
export function ackStep(step, write = writeText) {
  if (step) write(DASHBOARD_ACK_KEY, step.id);
}
