// Where the companion chat panel keeps its threads in the page's own storage:
// the copy an older version left (carried into the history once, then
// removed), and the whole history when the page runs outside the desktop
// program.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage } from './browser.js';

if (!haveChromium) console.warn(`chat history storage page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);
const thread = (id, title, updatedAt, content = `about ${title}`) => ({
  id,
  title,
  threadId: `companion-${id}`,
  createdAt: updatedAt,
  updatedAt,
  messages: [{ role: 'user', content }]
});
// What the page keeps of the chat history (the analytics client's keys and
// the current thread's id aside).
const stored = (page) =>
  page.evaluate(() =>
    Object.fromEntries(
      Object.entries(localStorage).filter(([k]) => /^tarnwick\.(companion|chat)\./.test(k) && k !== 'tarnwick.companion.thread_id')
    )
  );
// The quib's own chat keeps its earlier chats under this key; the panel leaves it alone.
const QUIB_LIST = JSON.stringify([thread('q1', 'Quib chat', 500)]);

async function openPanel(b, options) {
  const r = await openPage(b, '/companion-chat', { label: 'companion-chat', ...options });
  await expect.poll(() => r.page.evaluate(() => window.__TARNWICK__?.__installed?.listeners?.has('tarnwick:win-slide') ?? false)).toBe(true);
  await emit(r.page, 'tarnwick:win-slide', 'open');
  await r.page.getByPlaceholder('Message Tarnwick…').waitFor();
  return r;
}

describe.skipIf(!haveChromium)('chat history in the page storage', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it('carries the older copy into the history once and removes it, and leaves a damaged copy where it is', async () => {
    const kept = thread('k1', 'Already kept', 2000);
    const old = thread('o1', 'From the old copy', 1000);
    const cases = [
      {
        name: 'a readable copy',
        index: JSON.stringify(['tarnwick.companion.sessions.body.k1', 'tarnwick.companion.sessions.body.o1', 'tarnwick.companion.sessions.body.gone']),
        bodies: { k1: JSON.stringify({ ...kept, title: 'Older title' }), o1: JSON.stringify(old) },
        history: { k1: kept, o1: old },
        left: { 'tarnwick.companion.sessions': QUIB_LIST }
      },
      {
        name: 'an index naming a key outside the copy',
        index: JSON.stringify(['tarnwick.companion.sessions.body.o1', 'tarnwick.other']),
        bodies: { o1: JSON.stringify(old) },
        history: { k1: kept },
        left: 'all'
      },
      {
        name: 'a body that is not a thread',
        index: JSON.stringify(['tarnwick.companion.sessions.body.o1']),
        bodies: { o1: JSON.stringify([old]) },
        history: { k1: kept },
        left: 'all'
      }
    ];
    for (const c of cases) {
      const storage = {
        'tarnwick.companion.sessions': QUIB_LIST,
        'tarnwick.companion.sessions.v2': c.index,
        'tarnwick.chat.sessions': '[]',
        ...Object.fromEntries(Object.entries(c.bodies).map(([id, body]) => [`tarnwick.companion.sessions.body.${id}`, body]))
      };
      const { page, problems } = await openPanel(b, { daemon: { history: { k1: JSON.stringify(kept) } }, storage });
      await page.getByRole('button', { name: 'Show threads' }).click();
      await expect
        .poll(() => page.locator('.threads .row-title').allTextContents(), { message: c.name })
        .toEqual(Object.values(c.history).map((t) => t.title));
      await expect
        .poll(async () => Object.fromEntries(Object.entries(await page.evaluate(() => window.__daemon.history)).map(([k, v]) => [k, JSON.parse(v)])), {
          message: c.name
        })
        .toEqual(c.history);
      const { 'tarnwick.chat.sessions': obsolete, ...rest } = storage;
      expect(obsolete).toBe('[]');
      await expect.poll(() => stored(page), { message: c.name }).toEqual(c.left === 'all' ? rest : c.left);
      expect(problems, c.name).toEqual([]);
      await page.close();
    }
  });

  it('outside the desktop program keeps every thread under its own key and archives past the limit', async () => {
    const key = (id) => `tarnwick.companion.sessions.doc.${id}`;
    // One thread past the limit of a thousand: the oldest is archived at the next save.
    const storage = { [key('t0')]: JSON.stringify(thread('t0', 'Oldest', 1)) };
    for (let i = 1; i <= 1000; i++) storage[key(`t${i}`)] = JSON.stringify(thread(`t${i}`, `Chat ${i}`, 1000 + i));
    const noShell = () => {
      delete window.webkit;
    };
    const { page, problems } = await openPanel(b, { storage, more: noShell });
    await page.getByRole('button', { name: 'Show threads' }).click();
    await expect.poll(() => page.locator('.threads .row-title').first().textContent()).toBe('Chat 1000');
    await page.getByRole('button', { name: 'Rename Chat 1000' }).click();
    await page.locator('input.rename').fill('Trip to Lisbon');
    await page.locator('input.rename').press('Enter');
    const expected = { ...storage };
    delete expected[key('t0')];
    expected['tarnwick.companion.sessions.doc-archive.t0'] = storage[key('t0')];
    expected[key('t1000')] = JSON.stringify({ ...thread('t1000', 'Trip to Lisbon', 2000, 'about Chat 1000'), titledByUser: true });
    await expect
      .poll(async () => {
        const now = await stored(page);
        const t = now[key('t1000')];
        // The renamed thread's record: its fields, whatever order they were written in.
        if (t) now[key('t1000')] = JSON.stringify(Object.fromEntries(Object.entries(JSON.parse(t)).sort()));
        return now;
      })
      .toEqual({ ...expected, [key('t1000')]: JSON.stringify(Object.fromEntries(Object.entries(JSON.parse(expected[key('t1000')])).sort())) });
    expect(problems).toEqual([]);
    await page.close();
  });
});
