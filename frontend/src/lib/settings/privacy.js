// What the privacy page shows for the capture, permission and reset states.

export const DEFAULT_CAPTURE_WINDOW = Object.freeze({
  weekday: { mode: 'always', start: '08:00', end: '18:00' },
  weekend: { mode: 'always', start: '08:00', end: '18:00' }
});

export const PAUSE_CHOICES = Object.freeze([
  { label: '30 min', seconds: 1800 },
  { label: '1 hour', seconds: 3600 },
  { label: 'Until I resume', seconds: null }
]);

function two(n) {
  return String(n).padStart(2, '0');
}

/** Local time of a Unix instant as two-digit hour and minute. */
export function localHourMinute(unixSeconds) {
  const d = new Date(unixSeconds * 1000);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Status line, dot tone and hint of the capture card. */
export function captureLine(status) {
  if (!status || typeof status !== 'object') {
    return { text: 'Checking…', tone: 'neutral', hint: 'Pause any time; the tray offers the same controls.' };
  }
  if (status.paused) {
    const until = Number.isFinite(status.paused_until) ? status.paused_until : null;
    return {
      text: until !== null ? `Paused until ${localHourMinute(until)}` : 'Paused',
      tone: 'bad',
      hint: 'Nothing is captured until you resume.'
    };
  }
  if (status.off_hours) {
    return { text: 'Off hours', tone: 'neutral', hint: 'Outside the capture window below — resumes on schedule.' };
  }
  return { text: 'Capturing', tone: 'good', hint: 'Pause any time; the tray offers the same controls.' };
}

/** Hint of a day group's row for its mode. */
export function scheduleHint(mode, plain) {
  if (mode === 'never') return 'Tarnwick never captures.';
  if (mode === 'custom') return 'Captures only between the set times.';
  return plain;
}

/** A copy of the settings with one group's mode replaced. */
export function withMode(settings, group, mode) {
  return { ...settings, [group]: { ...settings[group], mode } };
}

/** A copy with one group's start or end replaced; an empty field changes nothing. */
export function withTime(settings, group, which, value) {
  if (!value) return settings;
  return { ...settings, [group]: { ...settings[group], [which]: value } };
}

/** The delete button needs the word "yes", in any case, with nothing else. */
export function deleteConfirmed(text) {
  return String(text ?? '').trim().toLowerCase() === 'yes';
}

/** The accessibility row: status text, tone and the button offered. */
export function accessibilityRow(ax) {
  if (!ax || typeof ax !== 'object') return { text: 'Checking…', tone: 'neutral', button: null };
  if (!ax.daemon_reachable) return { text: 'Tarnwick is not ready', tone: 'bad', button: 'Check again' };
  if (ax.trusted && ax.working) return { text: 'Granted', tone: 'good', button: null };
  return { text: 'Needs access', tone: 'bad', button: 'Re-grant' };
}

/** The microphone row for its status text and whether voice dictation is on. */
export function microphoneRow(mic, dictationOn) {
  const hint = dictationOn ? 'Used for hold-to-talk dictation.' : 'Only needed if you turn on voice dictation.';
  let text;
  let tone;
  if (!mic) {
    text = 'Checking…';
    tone = 'neutral';
  } else if (mic === 'authorized') {
    text = 'Granted';
    tone = 'good';
  } else if (mic === 'not-determined') {
    text = 'Not requested';
    tone = 'neutral';
  } else if (mic === 'no-device') {
    text = 'No microphone found';
    tone = 'neutral';
  } else if (mic === 'unknown') {
    text = 'Unknown';
    tone = 'neutral';
  } else {
    text = 'Needs access';
    tone = 'bad';
  }
  if (!dictationOn && tone !== 'good') tone = 'muted';
  return { text, tone, hint, openSettings: mic === 'denied' || mic === 'restricted' };
}

/**
 * Where text leaves this computer, from the host's `data_destinations`
 * answer: the sentence about model calls and the one about dictation.
 */
export function destinationLines(dest) {
  const model = dest && typeof dest.model === 'object' && dest.model ? dest.model : {};
  const address = typeof model.address === 'string' && model.address ? model.address : '';
  const voice = dest && typeof dest.transcription === 'string' && dest.transcription ? dest.transcription : '';
  const asked = 'When a task or the background organisation needs a language model, only the text that task needs is sent';
  let modelLine;
  switch (model.route) {
    case 'own_endpoint':
      modelLine = `${asked}, to your own model endpoint${address ? ` at ${address}` : ''}; what it keeps is up to whoever runs it.`;
      break;
    case 'gateway':
      modelLine = `${asked}, to the model gateway${address ? ` at ${address}` : ''}.`;
      break;
    case 'own_endpoint_broken':
      modelLine = 'The settings of your own model endpoint cannot be used, so no text is sent to any language model until they are fixed: the Account page says what is wrong.';
      break;
    case 'none':
      modelLine = 'No language model is set up, so no text is sent to one.';
      break;
    default:
      modelLine = `${asked}, to the model endpoint your settings name.`;
  }
  const voiceLine = voice
    ? `Voice dictation sends what you say to the transcription service at ${voice}.`
    : 'Voice dictation needs a transcription service, and none is set up on this computer, so no audio leaves it.';
  return { model: modelLine, voice: voiceLine };
}

/**
 * The row of GNOME Shell's extension of Tarnwick's, which names the window
 * in front on GNOME (its title and program), from `gnome_extension_offer`:
 * none where there is no such offer; else its words and whether the page
 * offers to add it.
 */
export function gnomeExtensionRow(offer) {
  if (!offer || typeof offer !== 'object') return null;
  let text;
  let add = false;
  if (offer.running) {
    text = "Tarnwick's GNOME Shell extension tells it which window is in front. You can switch it off in GNOME's Extensions app.";
  } else if (offer.added) {
    text = "Tarnwick's GNOME Shell extension is added and switched on. GNOME starts it the next time you sign in.";
  } else {
    text =
      "GNOME tells programs nothing of which window you work in, so Tarnwick names only programs that show their text to accessibility. A small GNOME Shell extension of Tarnwick's tells it the title and program of the window in front, nothing else. Add it? GNOME starts it the next time you sign in.";
    add = true;
  }
  if (offer.extensions_off)
    text += " GNOME has your extensions switched off: switch them on in GNOME's Extensions app for it to run.";
  return { text, add };
}
