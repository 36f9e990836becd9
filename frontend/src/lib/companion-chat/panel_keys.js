// What the chat panel's keys do: in the composer, in the threads' search
// and anywhere in the window. Each returns what to do, for the page to do
// it; a key that does nothing here gives null.
import { isSettingsShortcut } from '../chat/titles.js';

/**
 * A key in the composer: Enter sends; Escape closes the inbox, else the
 * threads, else stops the reply under way, else lets the panel peek.
 * Returns 'send', 'close-inbox', 'close-threads', 'stop', 'peek' or null.
 */
export function composerKey(e, { inboxOpen, sidebarOpen, sending }) {
  if (e.isComposing) return null;
  if (e.key === 'Enter' && !e.shiftKey) return 'send';
  if (e.key !== 'Escape') return null;
  if (inboxOpen) return 'close-inbox';
  if (sidebarOpen) return 'close-threads';
  return sending ? 'stop' : 'peek';
}

/**
 * A key in the search field over `count` results with `selected` chosen:
 * Escape clears the query, or closes the threads when there is none; the
 * arrows choose a result; Enter opens the chosen one. Returns
 * `{ act: 'clear' | 'close' | 'select' | 'open', index }` or null.
 */
export function searchKey(e, { query, selected, count }) {
  if (e.key === 'Escape') return { act: query ? 'clear' : 'close' };
  if (e.key === 'ArrowDown') return { act: 'select', index: Math.min(count - 1, selected + 1) };
  if (e.key === 'ArrowUp') return { act: 'select', index: Math.max(0, selected - 1) };
  if (e.key === 'Enter' && selected >= 0 && selected < count) return { act: 'open', index: selected };
  return null;
}

/**
 * A key anywhere in the window: the settings shortcut opens the Dashboard
 * (held down, it opens it once), Ctrl+K or Ctrl+F the search, and an Escape
 * nothing else took closes the inbox or the threads. Returns 'settings',
 * 'settings-held', 'search', 'escape' or null.
 */
export function windowKey(e) {
  if (isSettingsShortcut(e)) return e.repeat ? 'settings-held' : 'settings';
  if ((e.ctrlKey || e.metaKey) && (e.key === 'k' || e.key === 'f')) return 'search';
  if (e.key === 'Escape' && !e.defaultPrevented) return 'escape';
  return null;
}
