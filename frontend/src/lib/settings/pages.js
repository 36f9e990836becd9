// The dashboard's pages: identifiers in sidebar order with their groups,
// titles and header taglines, and how a requested page is read.

export const GROUPS = Object.freeze([
  { title: 'Overview', pages: ['home', 'timeline'] },
  { title: 'Features', pages: ['aquarium', 'rewrite', 'editmode', 'dictation', 'mcp', 'reminders'] },
  { title: 'Memory', pages: ['wiki', 'writingstyle', 'memorymap', 'identity', 'memory'] },
  { title: 'Account', pages: ['account', 'privacy', 'exclusions'] },
  { title: 'Help & community', pages: ['referrals', 'tutorials', 'bugreport', 'releasenotes', 'community'] },
  { title: 'Developer', pages: ['debug'], developer: true }
]);

export const PAGE_IDS = Object.freeze(GROUPS.flatMap((g) => g.pages));

const TITLES = {
  rewrite: 'Inline rewrite',
  editmode: 'Edit mode',
  dictation: 'Voice dictation',
  mcp: 'MCP',
  wiki: 'Wiki',
  writingstyle: 'Writing style',
  memorymap: 'Memory map',
  identity: 'About you',
  memory: 'Import memory',
  account: 'Account',
  exclusions: 'Ignore list',
  referrals: 'Refer a friend',
  bugreport: 'Report a bug',
  releasenotes: "What's new"
};

/** The title of a page: the listed ones by name, else the identifier capitalised. */
export function pageTitle(id) {
  if (Object.prototype.hasOwnProperty.call(TITLES, id)) return TITLES[id];
  const s = String(id ?? '');
  return s.charAt(0).toUpperCase() + s.slice(1);
}

const TAGLINES = {
  timeline: 'Your days, written by Tarnwick as it works alongside you. Open one to read it or have it summarized.',
  privacy: 'Your memory stays on your device.',
  exclusions: 'Apps and websites Tarnwick never captures.',
  rewrite: 'Press one key in any text field and Tarnwick writes there.',
  editmode: 'Refine any draft with typed or spoken instructions.',
  dictation: 'Hold a key, speak, release. Clean text lands in the field.',
  memory: 'Bring your notes and AI conversations into Tarnwick memory.',
  identity: 'Your personal profile. Tarnwick uses this to personalise responses.',
  wiki: 'Everything Tarnwick knows, page by page.',
  writingstyle: 'Control the writing rules Tarnwick applies.',
  community: 'Join the community and follow the creators.',
  referrals: "Collect five merch credits and we'll ship you the Tarnwick merch package.",
  mcp: 'Connect your memory to Claude, ChatGPT, and more.',
  debug: 'Switch unreleased features on and off for this install.',
  bugreport: "Tell us what went wrong and we'll look into it.",
  tutorials: 'Replay the onboarding and learn each feature step by step.',
  releasenotes: 'Every update, newest first.',
  reminders: 'Tarnwick pings you at the right moment.',
  account: 'Your sign-in and plan.'
};

/** The header tagline of a page; the aquarium's depends on which style is active. */
export function pageTagline(id, { dropActive = false } = {}) {
  if (id === 'aquarium') {
    return dropActive
      ? 'The drop at the edge of your screen, where you talk to Tarnwick.'
      : 'The chat panel that waits at the edge of your screen, where you talk to Tarnwick.';
  }
  return TAGLINES[id] ?? '';
}

// Feature pages whose header always offers a tutorial: their video, or the
// video guides while their video is not offered. Other headers offer one
// only when a video belongs to the page.
export const ALWAYS_TUTORIAL = Object.freeze(['aquarium', 'rewrite', 'editmode', 'dictation', 'memory']);

/** The guides address the header's "Tutorial" button may fall back to on page `id`. */
export function headerPlaylist(id, playlist) {
  return ALWAYS_TUTORIAL.includes(id) ? playlist : null;
}

/** Pages drawn without the header: home has its own greeting, the memory map fills the area. */
export function hasHero(id) {
  return id !== 'home' && id !== 'memorymap';
}

/** Videos and the feature page whose header offers each. */
export const VIDEO_PAGES = Object.freeze({
  'aquarium-tutorial': 'aquarium',
  'inline-rewrite-tutorial': 'rewrite',
  'edit-mode-tutorial': 'editmode',
  'voice-tutorial': 'dictation',
  'mcp-tutorial': 'mcp'
});

/**
 * Reads a requested page ("privacy", "tutorials/voice-tutorial",
 * "timeline/2026-01-31") into the navigation it asks for:
 *   null                                 ignored (empty or unknown page)
 *   {page}                               go to the page
 *   {page, video}                        go to the video's page and open it
 *   {page: 'timeline', day}              open that day on the timeline
 */
export function parseRequest(request) {
  if (typeof request !== 'string' || request === '') return null;
  const slash = request.indexOf('/');
  const id = slash < 0 ? request : request.slice(0, slash);
  const sub = slash < 0 ? '' : request.slice(slash + 1);
  if (!PAGE_IDS.includes(id)) return null;
  if (id === 'tutorials' && Object.prototype.hasOwnProperty.call(VIDEO_PAGES, sub)) {
    return { page: VIDEO_PAGES[sub], video: sub };
  }
  if (id === 'timeline' && /^\d{4}-\d{2}-\d{2}$/.test(sub)) return { page: 'timeline', day: sub };
  return { page: id };
}

/**
 * The editor guard. An editor on the current page reports dirty and busy; a
 * move away from a dirty editor only records the target as pending.
 * Returns the new guard and the page to show now (null: stay).
 */
export function guardNavigate(guard, current, target) {
  if (guard.dirty && target !== current) return { guard: { ...guard, pending: target }, go: null };
  return { guard, go: target };
}

/** An editor's report; pending is dropped whenever the editor is clean again. */
export function guardReport(guard, { dirty, busy }) {
  return { dirty: !!dirty, busy: !!busy, pending: dirty ? guard.pending : null };
}

/** "Discard changes": leave the editor for the pending page. */
export function guardDiscard(guard) {
  if (guard.busy || !guard.pending) return { guard, go: null };
  return { guard: { dirty: false, busy: false, pending: null }, go: guard.pending };
}

/** "Keep editing": forget the pending page. */
export function guardKeep(guard) {
  return { ...guard, pending: null };
}

export const CLEAN_GUARD = Object.freeze({ dirty: false, busy: false, pending: null });

/**
 * The component of each built page, loaded on first visit so that the
 * window's first load carries only the frame and the page it opens on.
 * Every page receives the same props (see Frame.svelte) and takes those it
 * needs.
 */
export const PAGE_LOADERS = Object.freeze({
  home: () => import('$lib/dashboard/HomePage.svelte'),
  timeline: () => import('$lib/dashboard/TimelinePage.svelte'),
  wiki: () => import('$lib/dashboard/WikiPage.svelte'),
  writingstyle: () => import('$lib/dashboard/WritingStylePage.svelte'),
  memorymap: () => import('$lib/dashboard/MemoryMap.svelte'),
  identity: () => import('$lib/dashboard/IdentityPage.svelte'),
  memory: () => import('$lib/dashboard/ImportPage.svelte'),
  aquarium: () => import('./AquariumSettingsPage.svelte'),
  rewrite: () => import('./RewritePage.svelte'),
  editmode: () => import('./EditModePage.svelte'),
  dictation: () => import('./DictationPage.svelte'),
  mcp: () => import('./McpPage.svelte'),
  reminders: () => import('./RemindersPage.svelte'),
  account: () => import('./AccountPage.svelte'),
  privacy: () => import('./PrivacyPage.svelte'),
  exclusions: () => import('./IgnoreListPage.svelte'),
  referrals: () => import('./ReferralsPage.svelte'),
  tutorials: () => import('./TutorialsPage.svelte'),
  bugreport: () => import('./BugReportPage.svelte'),
  releasenotes: () => import('./ReleaseNotesPage.svelte'),
  community: () => import('./CommunityPage.svelte'),
  debug: () => import('./DebugPage.svelte')
});
