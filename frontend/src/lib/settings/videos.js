// The tutorial videos: the catalogue, the text shown for each, and the
// addresses the desktop program's settings give them. A video is offered
// only when it has both text and an address; with no address configured
// none is, and the pages show no video at all.
import { invoke } from '../host.js';
import { VIDEO_PAGES } from './pages.js';

function entry(slug, titleKey, bytes) {
  return Object.freeze({ slug, titleKey, bytes, page: VIDEO_PAGES[slug] });
}

/** In the order they are offered. */
export const VIDEOS = Object.freeze([
  entry('aquarium-tutorial', 'aquarium_tutorial', 28380027),
  entry('inline-rewrite-tutorial', 'inline_rewrite_tutorial', 26718818),
  entry('edit-mode-tutorial', 'edit_mode_tutorial', 8135093),
  entry('voice-tutorial', 'voice_tutorial', 18700226),
  entry('mcp-tutorial', 'mcp_tutorial', 19149643)
]);

export const VIDEO_TEXT = Object.freeze({
  'aquarium-tutorial': {
    title: 'The aquarium',
    description: 'Where you talk to Tarnwick, and how it answers from what it has seen.'
  },
  'inline-rewrite-tutorial': {
    title: 'Inline rewrite',
    description: 'Tap the rewrite key in any text box and have it written for you.'
  },
  'edit-mode-tutorial': { title: 'Edit mode', description: "Hold the key for a command bar over the field you're in." },
  'voice-tutorial': {
    title: 'Voice dictation',
    description: 'Hold, talk, release — clean punctuated text wherever the cursor is.'
  },
  'mcp-tutorial': { title: 'MCP', description: 'Connecting your memory to Claude, ChatGPT, and the rest.' }
});

const isAddress = (v) => typeof v === 'string' && /^https?:\/\/[^\s]+$/i.test(v.trim());

/**
 * The answer of `tutorial_videos` as {videos: {slug: address}, playlist}:
 * only http(s) addresses; playlist null when there is none.
 */
export function readSources(reply) {
  const videos = {};
  const given = reply && typeof reply === 'object' && reply.videos && typeof reply.videos === 'object' ? reply.videos : {};
  for (const [slug, url] of Object.entries(given)) if (isAddress(url)) videos[slug] = url.trim();
  const playlist = reply && isAddress(reply.playlist) ? reply.playlist.trim() : null;
  return { videos, playlist };
}

/** The offered videos, in catalogue order: {slug, page, url, title, description, bytes}. */
export function offeredVideos(addresses, catalogue = VIDEOS, text = VIDEO_TEXT) {
  const out = [];
  for (const v of catalogue) {
    const t = Object.prototype.hasOwnProperty.call(text, v.slug) ? text[v.slug] : null;
    const url = addresses && Object.prototype.hasOwnProperty.call(addresses, v.slug) ? addresses[v.slug] : null;
    if (!t || !url) continue;
    out.push({ slug: v.slug, page: v.page, url, title: t.title, description: t.description, bytes: v.bytes });
  }
  return out;
}

/** The offered video a page's header offers, or null. */
export function videoForPage(offered, page) {
  return offered.find((v) => v.page === page) ?? null;
}

/** Reads the sources from the desktop program; none when it cannot say. */
export async function loadSources(call = invoke) {
  try {
    return readSources(await call('tutorial_videos'));
  } catch {
    return readSources(null);
  }
}
