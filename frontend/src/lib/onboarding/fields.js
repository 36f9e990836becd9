// What the video tutorial learns from the focused field of another program
// (the desktop program's snapshot: app, window_title, url, role,
// axidentifier, aria_label, field_label, value, value_chars, is_text_input,
// is_editor; a landed rewrite carries the same and input_chars,
// selected_chars): whether the user is on LinkedIn, in its post box, in a
// conversation of a messenger.

const low = (v) => (typeof v === 'string' ? v.toLowerCase() : '');
const squash = (v) => (typeof v === 'string' ? v.replace(/\s+/g, ' ').trim() : '');
const num = (v) => (Number.isFinite(v) ? v : 0);

function hostOf(url) {
  try {
    return new URL(String(url)).hostname.toLowerCase();
  } catch {
    return '';
  }
}
function pathOf(url) {
  try {
    return new URL(String(url)).pathname.toLowerCase();
  } catch {
    return '';
  }
}
const onDomain = (host, domain) => host === domain || host.endsWith(`.${domain}`);

/** On LinkedIn: its address (or short links), its title, or any of the field's names says so. */
export function onLinkedIn(s) {
  if (!s) return false;
  const host = hostOf(s.url);
  if (onDomain(host, 'linkedin.com') || onDomain(host, 'lnkd.in')) return true;
  return ['app', 'url', 'window_title', 'aria_label', 'field_label'].some((k) => low(s[k]).includes('linkedin'));
}

export function isSearchField(s) {
  return low(s?.role).includes('search');
}

const TEXT_ROLES = ['textarea', 'textfield', 'textview', 'editable', 'editor', 'paragraph'];
const textRole = (role) => TEXT_ROLES.some((r) => role.includes(r)) || (role.includes('text') && !role.includes('static'));

export function isTextField(s) {
  if (!s) return false;
  return s.is_editor === true || s.is_text_input === true || textRole(low(s.role));
}

export function isLinkedInTextField(s) {
  return onLinkedIn(s) && !isSearchField(s) && isTextField(s);
}

/** Editable in the wider sense a rewrite's payload is judged by. */
export function isEditable(s) {
  if (!s) return false;
  const role = low(s.role);
  // A web page's own area is a "document" here.
  if (textRole(role) || ['combo', 'content', 'webarea', 'document'].some((r) => role.includes(r))) return true;
  const id = low(s.axidentifier);
  if (id.includes('editor') || id.includes('compose')) return true;
  return num(s.value_chars) > 0 || squash(s.value) !== '';
}

/** A landed rewrite that was written into a LinkedIn field. */
export function landedInLinkedIn(p) {
  if (!p) return false;
  const s = { ...p, value: undefined, selected_text: undefined };
  if (isSearchField(s)) return false;
  if (!(num(s.input_chars) > 0 || num(s.selected_chars) > 0 || num(s.value_chars) > 0)) return false;
  return onLinkedIn(s) && (isLinkedInTextField(s) || isEditable(s));
}

/** The field's identity from its names, when at least two of them are known. */
export function fieldIdentity(s) {
  if (!s) return null;
  const parts = ['role', 'axidentifier', 'aria_label', 'field_label'].map((k) => squash(s[k]).toLowerCase()).filter(Boolean);
  return parts.length >= 2 ? parts.join('|') : null;
}

/** Whether two snapshots are of one field: by identity, else by their text. */
export function sameField(a, b) {
  const ia = fieldIdentity(a);
  const ib = fieldIdentity(b);
  if (ia && ib) return ia === ib;
  const va = squash(a?.value).slice(0, 80);
  const vb = squash(b?.value).slice(0, 80);
  if (va.length < 20 || vb.length < 20) return false;
  return va.includes(vb.slice(0, 40)) || vb.includes(va.slice(0, 40));
}

const MESSENGER_APPS = ['whatsapp', 'slack', 'telegram', 'discord', 'signal', 'messenger', 'teams'];
const TITLE_WORDS = ['whatsapp', 'telegram', 'signal', 'discord', 'slack', 'messenger'];
const MESSAGING_HOSTS = [
  'web.whatsapp.com',
  'messenger.com',
  'teams.microsoft.com',
  'teams.live.com',
  'web.telegram.org',
  'app.slack.com'
];

function messagingUrl(url) {
  const host = hostOf(url);
  const path = pathOf(url);
  if (onDomain(host, 'linkedin.com') && path.startsWith('/messaging')) return true;
  if (onDomain(host, 'discord.com') && path.startsWith('/channels')) return true;
  if (onDomain(host, 'facebook.com') && path.startsWith('/messages')) return true;
  if (onDomain(host, 'slack.com') && host !== 'slack.com' && host !== 'www.slack.com') return true;
  return MESSAGING_HOSTS.some((h) => onDomain(host, h));
}

/** A text box of a conversation in a messenger, its window or its web page. */
export function isMessagingField(s) {
  if (!isTextField(s) || isSearchField(s)) return false;
  const app = low(s.app).trim();
  if (['messages', 'imessage', 'whatsapp'].includes(app) || MESSENGER_APPS.some((m) => app.includes(m))) return true;
  const segments = low(s.window_title)
    .split(/[-–—|·]/)
    .map((x) => x.trim());
  if (segments.some((seg) => TITLE_WORDS.some((w) => seg === w || seg.startsWith(`${w} `) || seg.startsWith(`${w}:`))))
    return true;
  return messagingUrl(s.url);
}
