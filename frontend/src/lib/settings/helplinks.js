// The help pages' addresses as the desktop program reads them from the
// settings file; a link that is not set is not offered.
import { invoke } from '$lib/host.js';

export const COMMUNITY = Object.freeze([
  { key: 'discord', label: 'Discord' },
  { key: 'slack', label: 'Slack' },
  { key: 'reddit', label: 'Reddit' }
]);

// The home page's footer, in its order.
export const FOOTER_COMMUNITY = Object.freeze([
  { key: 'slack', label: 'Slack' },
  { key: 'discord', label: 'Discord' },
  { key: 'x', label: 'X' },
  { key: 'linkedin', label: 'LinkedIn' },
  { key: 'instagram', label: 'Instagram' }
]);

// The first run's legal links, in their order.
export const LEGAL = Object.freeze([
  { key: 'privacy', label: 'Privacy Policy' },
  { key: 'terms', label: 'Terms of Service' }
]);

/** Whether the Community page has anything to offer: a community, the docs or a creator. */
export function communityOffered(help) {
  if (!help) return false;
  return COMMUNITY.some((c) => help.links?.[c.key]) || !!help.links?.docs || (help.creators?.length ?? 0) > 0;
}

/** {links: {discord, slack, reddit, docs, bug_form}, creators: [{name, url}]}; empty on failure. */
export async function loadHelpLinks(call = invoke) {
  try {
    const r = await call('help_links');
    const links = r?.links && typeof r.links === 'object' ? r.links : {};
    const creators = Array.isArray(r?.creators)
      ? r.creators.filter((c) => c && typeof c.name === 'string' && typeof c.url === 'string')
      : [];
    return { links, creators };
  } catch (e) {
    console.warn('help_links failed', e);
    return { links: {}, creators: [] };
  }
}
