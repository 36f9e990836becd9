// The developer page's reading of the feature-flag panel.
import { dateText, DATE_AND_TIME } from '../locale.js';

// The remote service that answers "Auto", in this product's own words.
export const REMOTE_SERVICE = 'flag service';

/** "On · from remote · flag service: on", "Off · from TARNWICK_FLAGS · default: off". */
export function flagMeta(flag) {
  const source = flag.source === 'env' ? 'TARNWICK_FLAGS' : String(flag.source ?? '');
  const tail =
    flag.remote === null || flag.remote === undefined
      ? `default: ${flag.default ? 'on' : 'off'}`
      : `${REMOTE_SERVICE}: ${flag.remote ? 'on' : 'off'}`;
  return `${flag.enabled ? 'On' : 'Off'} · from ${source} · ${tail}`;
}

/** The override shown as chosen: Auto, On or Off. */
export function overrideChoice(flag) {
  if (flag.override === true) return 'on';
  if (flag.override === false) return 'off';
  return 'remote';
}

/** Whether a setting's row is inert because the setting it depends on has another value. */
export function settingInert(setting, settings) {
  const m = setting.matters_when;
  if (!m || typeof m !== 'object') return null;
  const other = settings.find((s) => s.key === m.key);
  if (!other || other.value === m.value) return null;
  return String(m.hint ?? '');
}

/** The note under a setting: an invalid stored value, or the default when it differs. */
export function settingNote(setting) {
  if (setting.stored !== null && setting.stored !== undefined && setting.stored !== setting.value) {
    return `Stored value ${setting.stored} is not valid here; using the default.`;
  }
  if (setting.value !== setting.default) return `default: ${setting.default || 'empty'}`;
  return '';
}

/**
 * What choosing `choice` sends: undefined when nothing needs sending, null
 * to go back to the default, else the choice.
 */
export function choiceToSend(setting, choice) {
  const stored = setting.stored ?? null;
  if (choice === setting.value && (stored === null || stored === choice)) return undefined;
  return choice === setting.default ? null : choice;
}

/** The line saying where a secret comes from. */
export function secretSource(secret) {
  switch (secret.source) {
    case 'keychain':
      return 'Saved in the keyring';
    case 'env':
      return `From ${secret.env} in the environment`;
    case 'file':
      return `From ${secret.file} in the Tarnwick state folder`;
    default:
      return `Not set. ${secret.env} or ${secret.file} also work.`;
  }
}

/** "Last answer: <local date and time>", or never. */
export function lastAnswer(fetchedAt) {
  if (typeof fetchedAt !== 'number') return 'Last answer: never';
  return `Last answer: ${dateText(fetchedAt * 1000, DATE_AND_TIME)}`;
}
