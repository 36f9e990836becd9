// Model output as safe HTML: GitHub-flavoured Markdown with single line
// breaks kept, then sanitised to a short allow-list, so that no script, event
// handler, style or load from elsewhere survives whatever the model wrote.
// Links never navigate the window: they open in the user's browser through
// the desktop program, and only for web and mail addresses.
import { Marked } from 'marked';
import DOMPurify from 'dompurify';

const ALLOWED_TAGS = [
  'p', 'br', 'strong', 'em', 'del', 'code', 'pre', 'blockquote', 'ul', 'ol', 'li', 'a',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'span'
];
const ALLOWED_ATTR = ['href', 'title', 'class'];
const BLOCKS = new Set(['P', 'LI', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'BLOCKQUOTE', 'TD', 'TH']);

const marked = new Marked({ gfm: true, breaks: true });

const CACHE_SIZE = 600;
/** @type {Map<string, string>} */
const cache = new Map();

let purifier = null;
function purify() {
  if (purifier) return purifier;
  purifier = typeof window !== 'undefined' ? DOMPurify(window) : null;
  if (purifier) {
    // A link may point only at a web or mail address or a place on the page.
    // Every block takes its direction from its own first strong letter, so
    // a Hebrew or Arabic paragraph reads right to left beside an English one.
    purifier.addHook('afterSanitizeAttributes', (node) => {
      if (BLOCKS.has(node.tagName)) node.setAttribute('dir', 'auto');
      if (node.tagName === 'A') {
        const href = node.getAttribute('href') ?? '';
        if (!/^(https?:|mailto:|#)/i.test(href.trim())) node.removeAttribute('href');
      }
    });
  }
  return purifier;
}

/** Sanitised HTML for a Markdown text; '' for an empty text. */
export function renderMarkdown(text) {
  const src = typeof text === 'string' ? text : '';
  if (src === '') return '';
  const hit = cache.get(src);
  if (hit !== undefined) {
    cache.delete(src);
    cache.set(src, hit);
    return hit;
  }
  const p = purify();
  const raw = /** @type {string} */ (marked.parse(src, { async: false }));
  const html = p
    ? String(p.sanitize(raw, { ALLOWED_TAGS, ALLOWED_ATTR, ALLOW_DATA_ATTR: false }))
    : escapeHtml(src);
  cache.set(src, html);
  if (cache.size > CACHE_SIZE) cache.delete(cache.keys().next().value);
  return html;
}

/** The renderer's tokens for the same dialect. */
export function markdownTokens(text) {
  return marked.lexer(typeof text === 'string' ? text : '');
}

/** How many rendered texts are cached (the cache is bounded). */
export function cachedCount() {
  return cache.size;
}

export function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

/** Whether a link's target may be opened in the browser. */
export function openableLink(href) {
  return typeof href === 'string' && /^(https?:|mailto:)/i.test(href.trim());
}

/**
 * Cancels every click on a link inside `container`; web and mail links go
 * to `open` (the desktop program's link opener). Returns the function that
 * stops intercepting.
 */
export function wireLinks(container, open) {
  const onClick = (e) => {
    const a = e.target instanceof Element ? e.target.closest('a') : null;
    if (!a || !container.contains(a)) return;
    e.preventDefault();
    const href = a.getAttribute('href') ?? '';
    if (href.startsWith('#')) return;
    if (openableLink(href)) {
      Promise.resolve()
        .then(() => open(href.trim()))
        .catch(() => console.warn('link not opened'));
    }
  };
  container.addEventListener('click', onClick);
  return () => container.removeEventListener('click', onClick);
}
