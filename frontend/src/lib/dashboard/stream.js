// Reading the streamed events of the chat features, and the word-by-word
// reveal of a streaming text.

/** One event of a stream channel: an object with `type`, or null. */
export function streamEvent(raw) {
  let v = raw;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  return v && typeof v === 'object' && typeof v.type === 'string' ? v : null;
}

export const WORD_MS = 480;

/**
 * Wraps every word of the rendered HTML in its own element. `seen` holds the
 * appearance time of each word index from earlier renders; a new word
 * appears at now + min(max(index - earlier words, 0), 10) * 24 ms. Words
 * older than the fade show plainly; younger ones carry their age (data-age,
 * applied as a negative animation delay) so a re-render never restarts them.
 */
export function wrapWords(html, seen, now, doc = document) {
  const holder = doc.createElement('div');
  holder.innerHTML = html;
  const walker = doc.createTreeWalker(holder, 4 /* NodeFilter.SHOW_TEXT */);
  const texts = [];
  while (walker.nextNode()) texts.push(walker.currentNode);
  const before = seen.length;
  const next = [...seen];
  let index = 0;
  for (const t of texts) {
    const frag = doc.createDocumentFragment();
    for (const part of t.data.split(/(\s+)/)) {
      if (part === '') continue;
      if (/^\s+$/.test(part)) {
        frag.append(part);
        continue;
      }
      if (next[index] === undefined) next[index] = now + Math.min(Math.max(index - before, 0), 10) * 24;
      const age = now - next[index];
      const span = doc.createElement('span');
      span.className = age > WORD_MS ? 'w plain' : 'w';
      if (age <= WORD_MS) span.dataset.age = String(Math.round(age));
      span.textContent = part;
      frag.append(span);
      index += 1;
    }
    t.replaceWith(frag);
  }
  return { html: holder.innerHTML, seen: next };
}

/** Puts each young word's age on its animation (no inline style in the markup). */
export function applyAges(root) {
  for (const el of root?.querySelectorAll?.('.w[data-age]') ?? []) {
    /** @type {HTMLElement} */ (el).style.animationDelay = `${-Number(el.getAttribute('data-age'))}ms`;
  }
}
