import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls, undrawableMarks, buttonLabels } from './browser.js';
import { markdownToRtf } from '../src/lib/rich_copy.js';

// A user who closed the chat window's list of chats (it is open until then).
const listClosed = { 'tarnwick.chatWindow.sidebar': 'closed' };

if (!haveChromium) console.warn(`aquarium page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

// The aquarium's chat window answers its open requests; nothing else is needed.
function windowHost() {
  window.__handlers.aquarium_window_ready = () => null;
  window.__handlers.aquarium_window_close = () => null;
  window.__handlers.copy_rich_text = () => null;
}

// Every warning the page logs, as its text.
const warnings = (page) => {
  const seen = [];
  page.on('console', (m) => {
    if (m.type() === 'warning') seen.push(m.text());
  });
  return seen;
};

// Asks a question in the page's composer and streams `answer` back as the reply.
async function ask(page, question, answer) {
  const before = await page.evaluate(() => window.__daemon.sends?.length ?? 0);
  const field = page.getByLabel('Message Tarnwick');
  await field.fill(question);
  await field.press('Enter');
  await expect.poll(() => page.evaluate(() => window.__daemon.sends?.length ?? 0)).toBe(before + 1);
  await page.evaluate(([n, text]) => window.__daemon.stream(n, [{ type: 'token', text }, { type: 'done' }], true), [before, answer]);
}

// No row moves: no animation runs and no landing reply is still growing.
const calm = (page) =>
  expect
    .poll(() => page.evaluate(() => document.getAnimations().length + [...document.querySelectorAll('.stack .bubble')].filter((el) => el.style.scale).length))
    .toBe(0);

// A reply with the blocks a word processor should keep.
const RICH = '## Plan\n\n- **Call** the [plumber](https://example.com)\n- `fix` the tap\n\n| a | b |\n|---|---|\n| 1 | 2 |';

describe.skipIf(!haveChromium)('aquarium chat window', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it('opens Flappy Quib for a bored user, plays a run with the Alt key and ends it at the ground', async () => {
    const { page, problems } = await openPage(b, '/aquarium-window', { label: 'aquarium-window', more: windowHost });
    await expect.poll(async () => (await calls(page, 'aquarium_window_ready')).length).toBe(1);
    const field = page.getByLabel('Message Tarnwick');
    await field.fill("I'm so bored");
    await field.press('Enter');
    // The phrase opens the game instead of asking the assistant.
    const phase = page.getByTestId('phase');
    await expect.poll(() => phase.getAttribute('data-phase')).toBe('ready');
    expect(await calls(page, 'chat_send')).toEqual([]);
    // The quib swims as its picture, 44 x 32 (the mascot fills the middle of
    // it: about 32 x 27), not as the oval drawn while the picture loads.
    const quib = () =>
      page.locator('.game canvas').evaluate((c) => {
        const { width: w, height: h } = c;
        const d = c.getContext('2d').getImageData(0, 0, w, h).data;
        const ratio = w / c.clientWidth;
        let x0 = w, x1 = -1, peach = 0;
        for (let i = 0; i < d.length; i += 4) {
          const [r, g, b] = [d[i], d[i + 1], d[i + 2]];
          if (r > 215 && g > 100 && g < 190 && r - b > 110) {
            const x = (i / 4) % w;
            x0 = Math.min(x0, x);
            x1 = Math.max(x1, x);
          }
          if (r > 235 && g > 160 && b > 110 && b < 170) peach++;
        }
        return { width: Math.round((x1 + 1 - x0) / ratio), highlight: peach > 0 };
      });
    await expect.poll(async () => (await quib()).highlight).toBe(true);
    const { width } = await quib();
    expect(width).toBeGreaterThanOrEqual(30);
    expect(width).toBeLessThanOrEqual(35);
    // The exchange is kept in the conversation.
    await expect
      .poll(async () => (await calls(page, 'chat_history_merge')).some((c) => c.args.body.includes('flappy quib unlocked.')))
      .toBe(true);

    // Alt starts a run; held down it is one stroke, not many.
    await page.keyboard.down('Alt');
    await expect.poll(() => phase.count()).toBe(0);
    await page.keyboard.up('Alt');
    // Without strokes the quib sinks to the ground and the run ends.
    await expect.poll(() => phase.getAttribute('data-phase'), { timeout: 10000 }).toBe('over');
    await expect.poll(() => page.getByText('Game Over').count()).toBe(1);
    expect(await page.getByTestId('score').textContent()).toBe('0');
    // Space starts the next run from the start screen.
    await page.keyboard.press('Space');
    await expect.poll(() => phase.count()).toBe(0);
    await expect.poll(() => phase.getAttribute('data-phase'), { timeout: 10000 }).toBe('over');

    // Back to the chat.
    await page.getByRole('button', { name: 'Back to chat' }).click();
    await expect.poll(() => page.getByLabel('Message Tarnwick').count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("draws every button's mark itself: no button shows a symbol character that a desktop's fonts may lack", async () => {
    const now = Date.now();
    const history = {
      t1: JSON.stringify({ id: 't1', threadId: 't1', title: 'Trip planning', createdAt: now, updatedAt: now,
        messages: [{ role: 'user', content: 'Where is the museum?' }, { role: 'assistant', content: 'By the lake.' }] })
    };
    const { page, problems } = await openPage(b, '/aquarium-window', { storage: listClosed, label: 'aquarium-window', more: windowHost, daemon: { history } });
    await expect.poll(async () => (await calls(page, 'aquarium_window_ready')).length).toBe(1);
    await page.getByRole('button', { name: 'Show chats' }).click();
    await expect.poll(() => page.getByTestId('thread-row').count()).toBe(1);
    await expect.poll(() => page.evaluate(() => document.getAnimations().length)).toBe(0);
    await page.getByTestId('thread-row').locator('.open').click();
    await expect.poll(() => page.locator('.bubble.assistant', { hasText: 'By the lake.' }).count()).toBe(1);
    expect(await buttonLabels(page)).toEqual(expect.arrayContaining(['Hide chats', 'Open the Dashboard', 'Rename Trip planning', 'Delete chat', 'Send']));
    expect(await undrawableMarks(page)).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('copies a message as its Markdown and as rich text, marks it copied for 1.4 s, and logs a failed copy without a mark', async () => {
    const { page, problems } = await openPage(b, '/aquarium-window', { label: 'aquarium-window', more: windowHost, daemon: {} });
    const warned = warnings(page);
    await expect.poll(async () => (await calls(page, 'aquarium_window_ready')).length).toBe(1);
    await ask(page, 'What *now*?', RICH);
    const rows = page.locator('main .row');
    await expect.poll(() => rows.count()).toBe(2);
    // Each message has its button, named "Copy message" with the tip "Copy".
    const buttons = page.getByRole('button', { name: 'Copy message' });
    expect(await buttons.count()).toBe(2);
    expect(await buttons.first().getAttribute('title')).toBe('Copy');
    expect(await buttons.first().evaluate((el) => [getComputedStyle(el).borderTopStyle, getComputedStyle(el).color])).toEqual(['none', 'rgb(244, 244, 245)']);
    // The window's light text stands on the page's own dark ground, whatever the window has behind it.
    expect(await page.evaluate(() => getComputedStyle(document.querySelector('.frame')).backgroundColor)).toBe('rgb(18, 18, 21)');

    const reply = rows.nth(1);
    await reply.hover();
    await reply.getByRole('button', { name: 'Copy message' }).click();
    await expect.poll(async () => (await calls(page, 'copy_rich_text')).length).toBe(1);
    const copiedAt = Date.now();
    expect((await calls(page, 'copy_rich_text'))[0].args).toMatchObject({ plain: RICH, rtf: markdownToRtf(RICH) });
    expect((await calls(page, 'copy_rich_text'))[0].args.html).toContain('<strong>');
    const mark = reply.getByRole('button', { name: 'Copied' });
    await expect.poll(() => mark.count()).toBe(1);
    expect(await mark.getAttribute('title')).toBe('Copied');
    // Only the copied message is marked, and only for a while.
    expect(await rows.nth(0).getByRole('button', { name: 'Copy message' }).count()).toBe(1);
    await expect.poll(() => mark.count(), { timeout: 10000 }).toBe(0);
    expect(Date.now() - copiedAt).toBeGreaterThanOrEqual(1300);
    expect(await reply.getByRole('button', { name: 'Copy message' }).getAttribute('title')).toBe('Copy');

    // The user's own message goes as it was typed.
    await rows.nth(0).getByRole('button', { name: 'Copy message' }).click();
    await expect.poll(async () => (await calls(page, 'copy_rich_text')).length).toBe(2);
    expect((await calls(page, 'copy_rich_text'))[1].args.plain).toBe('What *now*?');

    // A clipboard that refuses: the failure is logged and nothing is marked.
    await expect.poll(() => page.getByRole('button', { name: 'Copied' }).count(), { timeout: 10000 }).toBe(0);
    await page.evaluate(() => (window.__daemon.fail.copy_rich_text = 'the clipboard is held by another program'));
    await reply.getByRole('button', { name: 'Copy message' }).click();
    await expect.poll(() => warned.filter((w) => w.startsWith('Chat window: copy failed')).length).toBe(1);
    expect(warned.find((w) => w.startsWith('Chat window: copy failed'))).toContain('the clipboard is held by another program');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await page.getByRole('button', { name: 'Copied' }).count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('lists the chats by day with their time and last words; a search finds them; one is renamed and one deleted', async () => {
    const now = Date.now();
    const doc = (id, title, updatedAt, content) =>
      JSON.stringify({ id, threadId: id, title, createdAt: updatedAt, updatedAt, messages: [{ role: 'user', content }] });
    const history = {
      inbox: doc('inbox', 'Inbox', now, 'nudges'),
      t1: doc('t1', 'Trip planning', now - 1000, 'Where is the **Zeppelin** museum?'),
      t2: doc('t2', 'Budget', now - 40 * 86_400_000, 'Rent is due'),
      t3: doc('t3', 'Garden', now - 41 * 86_400_000, 'Stake the tomatoes')
    };
    const { page, problems } = await openPage(b, '/aquarium-window', { storage: listClosed, label: 'aquarium-window', more: windowHost, daemon: { history } });
    await expect.poll(async () => (await calls(page, 'aquarium_window_ready')).length).toBe(1);
    await page.getByRole('button', { name: 'Show chats' }).click();
    const rows = page.getByTestId('thread-row');
    await expect.poll(() => rows.count()).toBe(3);
    expect(await page.locator('nav h3').allTextContents()).toEqual(['Today', 'Earlier']);
    expect(await rows.first().locator('.preview').textContent()).toBe('Where is the Zeppelin museum?');
    expect(await page.getByText('Ask Tarnwick about anything you\'ve seen, read or worked on.').count()).toBe(1);
    expect(await page.getByLabel('Message Tarnwick').getAttribute('placeholder')).toBe('Ask Tarnwick');
    // A search looks into the messages too.
    await page.getByLabel('Search chats').fill('tomatoes');
    await expect.poll(() => rows.count()).toBe(1);
    await page.getByLabel('Search chats').fill('nothing like it');
    await expect.poll(() => page.getByText('No chats match.').count()).toBe(1);
    await page.getByLabel('Search chats').fill('');
    // Renamed: the new name is kept as the user's, merged and announced.
    await page.getByRole('button', { name: 'Rename Budget' }).click();
    const name = page.getByLabel('Thread name');
    await name.fill('  Household   budget ');
    await name.press('Enter');
    await expect.poll(() => page.evaluate(() => JSON.parse(window.__daemon.history.t2).title)).toBe('Household budget');
    expect(await page.evaluate(() => JSON.parse(window.__daemon.history.t2).titledByUser)).toBe(true);
    // Escape keeps the old name.
    await page.getByRole('button', { name: 'Rename Garden' }).click();
    await page.getByLabel('Thread name').fill('Weeds');
    await page.getByLabel('Thread name').press('Escape');
    await expect.poll(() => page.getByRole('button', { name: 'Rename Garden' }).count()).toBe(1);
    // The open thread deleted: gone from the list and the store, the window starts a new chat.
    await rows.filter({ hasText: 'Trip planning' }).locator('.open').click();
    await expect.poll(() => page.locator('.title').textContent()).toBe('Trip planning');
    expect(await page.getByLabel('Message Tarnwick').getAttribute('placeholder')).toBe('Reply to Tarnwick');
    // A wide window keeps its list open beside the conversation.
    expect(await page.getByRole('button', { name: 'Hide chats' }).count()).toBe(1);
    await rows.filter({ hasText: 'Trip planning' }).getByRole('button', { name: 'Delete chat' }).click();
    await expect.poll(() => page.evaluate(() => Object.keys(window.__daemon.history).sort())).toEqual(['inbox', 't2', 't3']);
    await expect.poll(() => rows.count()).toBe(2);
    expect(await page.locator('.title').textContent()).toBe('New chat');
    const events = (await calls(page, 'analytics_send')).map((c) => c.args.event);
    expect(events).toEqual(expect.arrayContaining(['companion_thread_rename', 'companion_thread_delete', 'companion_thread_switch']));

    // A right click on a chat offers its native menu; "Delete Thread" deletes it.
    await page.evaluate(() => (window.__handlers['plugin:menu|popup'] = () => 'delete'));
    await rows.filter({ hasText: 'Garden' }).click({ button: 'right' });
    await expect.poll(() => page.evaluate(() => Object.keys(window.__daemon.history).sort())).toEqual(['inbox', 't2']);
    expect((await calls(page, 'plugin:menu|popup')).map((c) => c.args)).toEqual([
      { items: [{ id: 'rename', text: 'Rename Thread' }, { id: 'delete', text: 'Delete Thread' }] }
    ]);
    // "Rename Thread" opens the name field.
    await page.evaluate(() => (window.__handlers['plugin:menu|popup'] = () => 'rename'));
    await rows.first().click({ button: 'right' });
    await expect.poll(() => page.getByLabel('Thread name').count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a name being typed is kept when the list closes: by its toggle, or in a narrow window when the drop opens another chat', async () => {
    const now = Date.now();
    const doc = (id, title, updatedAt) => JSON.stringify({ id, threadId: id, title, createdAt: updatedAt, updatedAt, messages: [{ role: 'user', content: title }] });
    const history = { t1: doc('t1', 'Trip planning', now - 1000), t2: doc('t2', 'Budget', now - 2000) };
    const { page, problems } = await openPage(b, '/aquarium-window', { storage: listClosed, label: 'aquarium-window', more: windowHost, daemon: { history } });
    await expect.poll(async () => (await calls(page, 'aquarium_window_ready')).length).toBe(1);
    const title = (id) => page.evaluate((i) => JSON.parse(window.__daemon.history[i]).title, id);
    // WebKit, the program's engine, tells a focused field nothing when it is
    // taken away with the list; Chromium sends it a blur, held back here.
    await page.evaluate(() =>
      window.addEventListener('blur', (e) => e.target?.classList?.contains('rename') && e.stopImmediatePropagation(), true)
    );
    // Each step's own limit, well inside the test's: a step that waits on a
    // busy machine fails with what it was waiting for.
    const step = { timeout: 10000 };
    // The list has come in on its spring and stands still: a button in it is
    // pressed where it stays, not where the list was passing a frame ago.
    const listStill = () =>
      expect.poll(() => page.getByRole('navigation', { name: 'Chats' }).evaluate((el) => el.getAnimations({ subtree: true }).length)).toBe(0);
    // Wide: the toggle closes the list, pressed by the keyboard with the field still focused.
    await page.getByRole('button', { name: 'Show chats' }).click(step);
    await listStill();
    await page.getByRole('button', { name: 'Rename Budget' }).click(step);
    await page.getByLabel('Thread name').fill('Household budget', step);
    await page.getByRole('button', { name: 'Hide chats' }).dispatchEvent('click', undefined, step);
    await expect.poll(() => title('t2')).toBe('Household budget');
    await expect.poll(() => page.getByLabel('Thread name').count()).toBe(0);
    // Narrow: the list closes as the drop opens a chat in the window.
    await page.setViewportSize({ width: 600, height: 720 });
    await page.getByRole('button', { name: 'Show chats' }).click(step);
    await listStill();
    await page.getByRole('button', { name: 'Rename Trip planning' }).click(step);
    await page.getByLabel('Thread name').fill('Lisbon trip', step);
    await page.evaluate(() => window.__TARNWICK__.emit('aquarium-window:show', { thread: 't2' }));
    await expect.poll(() => title('t1')).toBe('Lisbon trip');
    await expect.poll(() => page.locator('.title').textContent()).toBe('Household budget');
    expect(await page.getByRole('button', { name: 'Show chats' }).count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a long thread opens at its end with its last 60 messages; scrolling up draws 40 more in place, and a button jumps back to the latest', async () => {
    const messages = Array.from({ length: 500 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `message ${i}` }));
    const history = { long: JSON.stringify({ id: 'long', threadId: 'long', title: 'Long', createdAt: 1, updatedAt: Date.now(), messages }) };
    const { page, problems } = await openPage(b, '/aquarium-window', {
      label: 'aquarium-window',
      more: () => {
        window.__handlers.aquarium_window_ready = () => ({ thread: 'long' });
        window.__handlers.aquarium_window_close = () => null;
      },
      daemon: { history }
    });
    const rows = page.locator('main .row');
    await expect.poll(() => rows.count()).toBe(60);
    expect(await rows.first().textContent()).toContain('message 440');
    const main = page.locator('main');
    await expect.poll(() => main.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThan(48);
    expect(await page.getByRole('button', { name: 'Jump to the latest message' }).count()).toBe(0);
    // Up to the top: 40 more, and the message that was on top stays in view.
    await main.evaluate((el) => (el.scrollTop = 0));
    await expect.poll(() => rows.count()).toBe(100);
    const shift = await main.evaluate((el) => {
      const top = [...el.querySelectorAll('.row')].find((r) => r.textContent.includes('message 440'));
      return top.getBoundingClientRect().top - el.getBoundingClientRect().top;
    });
    expect(shift).toBeGreaterThanOrEqual(-1);
    await page.getByRole('button', { name: 'Jump to the latest message' }).click();
    await expect.poll(() => main.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThan(48);
    await expect.poll(() => page.getByRole('button', { name: 'Jump to the latest message' }).count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('keeps in step with the drop: its saves merge and are announced, and a thread the drop changed shows its new messages', async () => {
    const { page, problems } = await openPage(b, '/aquarium-window', { label: 'aquarium-window', more: windowHost, daemon: {} });
    await expect.poll(async () => (await calls(page, 'aquarium_window_ready')).length).toBe(1);
    await ask(page, 'Where is the museum?', 'In the harbour.');
    const rows = page.locator('main .row');
    await expect.poll(() => rows.count()).toBe(2);
    const announced = async () =>
      (await calls(page, 'plugin:event|emit')).filter((c) => c.args.event === 'tarnwick:thread-updated').map((c) => c.args.payload);
    await expect.poll(async () => (await announced()).length).toBeGreaterThan(0);
    const [{ id, from }] = await announced();
    expect(from).not.toBe('drop');
    expect(await page.evaluate((i) => JSON.parse(window.__daemon.history[i]).messages.map((m) => m.content), id)).toEqual([
      'Where is the museum?',
      'In the harbour.'
    ]);
    expect((await calls(page, 'chat_history_merge')).length).toBeGreaterThan(0);
    expect(await calls(page, 'chat_history_save')).toEqual([]);
    // The drop is answering a further question on the same thread: the
    // window shows it under way, and its Stop cancels the drop's reply.
    const threadId = (await calls(page, 'chat_send'))[0].args.threadId;
    const live = (version, replies) => page.evaluate(([v, r]) => window.__TARNWICK__.emit('tarnwick:chat-live', { version: v, replies: r }), [version, replies]);
    await live(1, [{ threadId, generationId: 'drop-reply' }]);
    await expect.poll(() => page.getByLabel('Tarnwick is replying').count()).toBe(1);
    await page.getByRole('button', { name: 'Stop' }).click();
    await expect.poll(async () => (await calls(page, 'chat_cancel')).map((c) => c.args)).toEqual([{ generationId: 'drop-reply' }]);
    await live(2, []);
    await page.evaluate((i) => {
      const doc = JSON.parse(window.__daemon.history[i]);
      doc.messages.push({ role: 'user', content: 'And the castle?' }, { role: 'assistant', content: 'On the hill.' });
      window.__daemon.history[i] = JSON.stringify(doc);
      window.__TARNWICK__.emit('tarnwick:thread-updated', { id: i, from: 'drop' });
    }, id);
    await expect.poll(() => rows.count()).toBe(4);
    expect(await rows.allTextContents()).toEqual([
      expect.stringContaining('Where is the museum?'),
      expect.stringContaining('In the harbour.'),
      expect.stringContaining('And the castle?'),
      expect.stringContaining('On the hill.')
    ]);
    // Its messages came: nothing shows as under way any more.
    expect(await page.getByLabel('Tarnwick is replying').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Send' }).count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('holds a message written during a reply and sends it after; its keys close, minimise and open the dashboard; a wide list stays open', async () => {
    const more = [windowHost, () => (window.__handlers.aquarium_window_minimize = () => null)];
    const { page, problems } = await openPage(b, '/aquarium-window', { label: 'aquarium-window', more, daemon: {} });
    await expect.poll(async () => (await calls(page, 'aquarium_window_ready')).length).toBe(1);
    const field = page.getByLabel('Message Tarnwick');
    await field.fill('Where is the museum?');
    await field.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    await page.evaluate(() => window.__daemon.stream(0, [{ type: 'token', text: 'In the' }]));
    // Written while the reply is under way: held, not sent.
    await field.fill('And the castle?');
    await field.press('Enter');
    await expect.poll(() => page.getByRole('status').filter({ hasText: 'Sends after this reply' }).count()).toBe(1);
    expect((await calls(page, 'chat_send')).length).toBe(1);
    await page.evaluate(() => window.__daemon.stream(0, [{ type: 'token', text: ' harbour.' }, { type: 'done' }], true));
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(2);
    expect((await calls(page, 'chat_send'))[1].args.messages.at(-1).content).toBe('And the castle?');
    expect(await field.inputValue()).toBe('');
    expect(await page.getByText('Sends after this reply').count()).toBe(0);

    await page.keyboard.press('Control+,');
    await page.keyboard.press('Control+m');
    await page.keyboard.press('Control+w');
    await expect.poll(async () => (await calls(page, 'open_settings_window')).map((c) => c.args)).toEqual([{ page: 'home', trigger: 'shortcut' }]);
    expect((await calls(page, 'aquarium_window_minimize')).length).toBe(1);
    expect((await calls(page, 'aquarium_window_close')).length).toBe(1);

    // In a wide window the list of chats is open until the user closes it,
    // and opens as they left it.
    expect(await page.getByRole('button', { name: 'Hide chats' }).count()).toBe(1);
    await page.getByRole('button', { name: 'Hide chats' }).click();
    expect(await page.evaluate(() => localStorage.getItem('tarnwick.chatWindow.sidebar'))).toBe('closed');
    expect(problems).toEqual([]);
    await page.close();
    const again = await openPage(b, '/aquarium-window', { label: 'aquarium-window', more, daemon: {}, keepStorage: true });
    await expect.poll(() => again.page.getByRole('button', { name: 'Show chats' }).count()).toBe(1);
    await again.page.getByRole('button', { name: 'Show chats' }).click();
    expect(await again.page.evaluate(() => localStorage.getItem('tarnwick.chatWindow.sidebar'))).toBe('open');
    expect(again.problems).toEqual([]);
    await again.page.close();
    const third = await openPage(b, '/aquarium-window', { label: 'aquarium-window', more, daemon: {}, keepStorage: true });
    await expect.poll(() => third.page.getByRole('button', { name: 'Hide chats' }).count()).toBe(1);
    expect(third.problems).toEqual([]);
    await third.page.close();
  });

  it('a press on either header outside its buttons moves the window; one on a button does not', async () => {
    const more = [windowHost, () => (window.__handlers.aquarium_window_drag = () => null)];
    const { page, problems } = await openPage(b, '/aquarium-window', { label: 'aquarium-window', more, daemon: {} });
    await expect.poll(async () => (await calls(page, 'aquarium_window_ready')).length).toBe(1);
    // A spot of each header that is none of its controls (its title, or the gap beside them).
    const pressFree = (selector) =>
      page.evaluate((sel) => {
        const el = document.querySelector(sel);
        const r = el.getBoundingClientRect();
        for (let x = r.right - 1; x > r.left; x -= 1) {
          const y = r.top + r.height / 2;
          const hit = document.elementFromPoint(x, y);
          if (hit && el.contains(hit) && !hit.closest('button, input, textarea, a')) return { x, y };
        }
        return null;
      }, selector);
    if (await page.getByRole('button', { name: 'Show chats' }).count()) await page.getByRole('button', { name: 'Show chats' }).click();
    await expect.poll(() => page.locator('.list-head').count()).toBe(1);
    // The spots are read off the list once it has stopped springing open.
    await expect.poll(() => page.evaluate(() => document.getAnimations().length)).toBe(0);
    for (const sel of ['header', '.list-head']) {
      const at = await pressFree(sel);
      expect(at).not.toBe(null);
      await page.mouse.click(at.x, at.y);
    }
    await page.locator('header').getByRole('button', { name: 'Open the Dashboard' }).click({ button: 'left' });
    await expect.poll(async () => (await calls(page, 'aquarium_window_drag')).length).toBe(2);
    expect((await calls(page, 'aquarium_window_drag')).length).toBe(2);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('offers two starters while no chat is open and sends the one clicked; a message\'s button leads where it points; native window buttons take the place of its own', async () => {
    const { page, problems } = await openPage(b, '/aquarium-window', { storage: listClosed, label: 'aquarium-window', more: windowHost, daemon: {} });
    await expect.poll(async () => (await calls(page, 'aquarium_window_ready')).length).toBe(1);
    const chips = page.locator('.chip');
    await expect.poll(() => chips.allTextContents()).toEqual(['Catch me up', 'Find loose ends']);
    expect(await events(page, 'aquarium_suggestions_shown')).toEqual([expect.objectContaining({ count: 2 })]);
    // Its own Minimize and Close, and the list's toggle 8 px in.
    expect(await page.getByRole('button', { name: 'Close' }).count()).toBe(1);
    expect(Math.round((await page.getByRole('button', { name: 'Show chats' }).boundingBox()).x)).toBe(8);
    await chips.first().click();
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    expect((await calls(page, 'chat_send'))[0].args.messages.at(-1).content).toBe('Catch me up on what I was doing recently.');
    expect(await events(page, 'suggestion_clicked')).toEqual([expect.objectContaining({ index: 0 })]);
    // A chat open: no starters.
    await expect.poll(() => chips.count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();

    // A window with native buttons at its left, on a thread whose reply carries a button.
    const now = Date.now();
    const history = {
      t1: JSON.stringify({ id: 't1', threadId: 't1', title: 'Review', createdAt: now, updatedAt: now, messages: [
        { role: 'assistant', content: 'Your review is due.', source: 'feature_release', cta: { label: 'Start it', page: 'review' } }
      ] })
    };
    const lit = () => {
      window.__handlers.aquarium_window_lights = () => 70;
      window.__handlers.aquarium_window_ready = () => ({ thread: 't1' });
    };
    const other = await openPage(b, '/aquarium-window', { storage: listClosed, label: 'aquarium-window', more: [windowHost, lit], daemon: { history } });
    await expect.poll(() => other.page.getByTestId('bubble-cta').count()).toBe(1);
    expect(await other.page.getByRole('button', { name: 'Close' }).count()).toBe(0);
    expect(await other.page.getByRole('button', { name: 'Minimize' }).count()).toBe(0);
    expect(Math.round((await other.page.getByRole('button', { name: 'Show chats' }).boundingBox()).x)).toBe(80);
    expect(await other.page.locator('.chip').count()).toBe(0);
    await other.page.getByTestId('bubble-cta').click();
    await expect.poll(async () => (await calls(other.page, 'open_settings_window')).map((c) => c.args)).toEqual([{ page: 'review' }]);
    expect(await events(other.page, 'nudge_cta_clicked')).toEqual([expect.objectContaining({ page: 'review', source: 'feature_release' })]);
    expect(other.problems).toEqual([]);
    await other.page.close();
  });

  it('delete all data empties the window: the conversation and its list of chats go, and a reply cut off is not saved', async () => {
    const { page, problems } = await openPage(b, '/aquarium-window', { storage: listClosed, label: 'aquarium-window', more: windowHost, daemon: {} });
    await expect.poll(async () => (await calls(page, 'aquarium_window_ready')).length).toBe(1);
    await ask(page, 'Where is the museum?', 'In the harbour.');
    const rows = page.locator('main .row');
    await expect.poll(() => rows.count()).toBe(2);
    await page.getByRole('button', { name: 'Show chats' }).click();
    await expect.poll(() => page.getByText('Where is the museum?').count()).toBeGreaterThan(0);
    // A second question whose answer is still being written when the wipe comes.
    const field = page.getByLabel('Message Tarnwick');
    await field.fill('And the castle?');
    await field.press('Enter');
    await expect.poll(() => page.evaluate(() => window.__daemon.sends?.length ?? 0)).toBe(2);
    const saved = async () => [...(await calls(page, 'chat_history_save')), ...(await calls(page, 'chat_history_merge'))].map((c) => String(c.args.body));
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:chat-history-wiped', null));
    await expect.poll(() => rows.count()).toBe(0);
    await expect.poll(() => page.getByText('Where is the museum?').count()).toBe(0);
    const before = (await saved()).length;
    await page.evaluate(() => window.__daemon.stream(1, [{ type: 'token', text: 'On the hill.' }, { type: 'done' }], true));
    // A question after the wipe is saved as a thread of its own, and nothing
    // of the old ones is written back on the way.
    await ask(page, 'Any news?', 'Nothing new.');
    await expect.poll(async () => (await saved()).slice(before).some((b) => b.includes('Nothing new.'))).toBe(true);
    const after = (await saved()).slice(before);
    expect(after.filter((b) => b.includes('On the hill.') || b.includes('Where is the museum?'))).toEqual([]);
    expect(await rows.count()).toBe(2);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('its list opens beside a wide conversation and over a narrow one on the layout spring; its field grows on its spring up to its cap; what the user did is recorded', async () => {
    const history = {
      t1: JSON.stringify({ id: 't1', threadId: 't1', title: 'Trip', createdAt: 1, updatedAt: Date.now(), messages: [{ role: 'user', content: 'Hi' }] }),
      broken: '{not json'
    };
    const { page, problems } = await openPage(b, '/aquarium-window', { storage: listClosed, label: 'aquarium-window', more: windowHost, daemon: { history } });
    await expect.poll(async () => (await calls(page, 'aquarium_window_ready')).length).toBe(1);
    expect(await page.getByRole('alert').textContent()).toBe('One saved chat could not be read. Your other chats were recovered.');
    // The list's box along the whole of its animation: the running
    // animations are held and stepped 8 ms at a time (frames sampled as they
    // come would miss the start on a busy machine), then let go.
    const frames = () =>
      page.evaluate(async () => {
        for (let i = 0; i < 200 && document.getAnimations().length === 0; i++) await new Promise((r) => requestAnimationFrame(r));
        const anims = document.getAnimations();
        for (const a of anims) a.pause();
        const end = Math.max(0, ...anims.map((a) => Number(a.effect?.getComputedTiming().endTime) || 0));
        const out = [];
        for (let t = 0; t <= end; t += 8) {
          for (const a of anims) a.currentTime = t;
          const nav = document.querySelector('nav');
          const main = document.querySelector('main');
          if (nav) out.push({ x: nav.getBoundingClientRect().x, w: nav.getBoundingClientRect().width, main: main.getBoundingClientRect().x });
        }
        for (const a of anims) a.play();
        return out;
      });
    const nav = page.locator('nav');
    // Wide: it grows beside the conversation, past its width and back (the spring's bounce).
    // (a moment after the window took its width nothing of the layout animates)
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    await page.getByRole('button', { name: 'Show chats' }).click();
    const wide = await frames();
    await expect.poll(() => page.evaluate(() => document.getAnimations().length)).toBe(0);
    await expect.poll(async () => (await nav.boundingBox()).width).toBe(264);
    expect((await page.locator('main').boundingBox()).x).toBe(264);
    expect(wide.some((f) => f.w > 0 && f.w < 200)).toBe(true);
    expect(wide.some((f) => f.w > 264.5)).toBe(true);
    expect(wide.every((f) => f.x === 0 && Math.abs(f.main - f.w) < 1)).toBe(true);
    await page.getByRole('button', { name: 'Hide chats' }).click();
    await expect.poll(() => nav.count()).toBe(0);
    // Narrow: it slides in from the left over the conversation, which stays where it is.
    await page.setViewportSize({ width: 600, height: 720 });
    await page.waitForFunction(() => window.innerWidth === 600);
    // (a moment after a change of width nothing of the layout animates)
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    await page.getByRole('button', { name: 'Show chats' }).click();
    const narrow = await frames();
    await expect.poll(() => page.evaluate(() => document.getAnimations().length)).toBe(0);
    expect(await nav.boundingBox()).toEqual({ x: 0, y: expect.any(Number), width: 264, height: expect.any(Number) });
    expect(narrow.some((f) => f.x < -50)).toBe(true);
    expect(narrow.every((f) => f.main === 0 && f.w === 264)).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => nav.count()).toBe(0);

    // The field: one line is 22 px; more lines grow it frame by frame to its
    // 180 px cap, past which it scrolls; emptied, it shrinks back.
    const field = page.getByLabel('Message Tarnwick');
    const height = () => field.evaluate((el) => parseFloat(el.style.height));
    expect(await height()).toBe(22);
    await page.evaluate(() => {
      window.__heights = [];
      const el = document.querySelector('textarea');
      new MutationObserver(() => window.__heights.push(parseFloat(el.style.height))).observe(el, { attributes: true, attributeFilter: ['style'] });
    });
    await field.fill(Array.from({ length: 14 }, (_, i) => `line ${i}`).join('\n'));
    await expect.poll(height).toBe(180);
    expect(await field.evaluate((el) => el.style.overflowY)).toBe('auto');
    const heights = (await page.evaluate(() => window.__heights)).filter((h) => h !== 0);
    expect(heights.some((h) => h > 40 && h < 160)).toBe(true);
    expect(heights.every((h, i) => i === 0 || h >= heights[i - 1] - 0.01)).toBe(true);
    await field.fill('Where is the museum?');
    await expect.poll(height).toBe(22);
    expect(await field.evaluate((el) => el.style.overflowY)).toBe('hidden');

    // A question answered, one stopped: each recorded with what it measured.
    await field.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    await page.evaluate(() => window.__daemon.stream(0, [{ type: 'token', text: 'In the ' }, { type: 'token', text: 'harbour.' }, { type: 'done', output_tokens: 5 }], true));
    await expect.poll(() => page.locator('main .row').count()).toBe(2);
    await field.fill('And the castle?');
    await field.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(2);
    await page.evaluate(() => window.__daemon.stream(1, [{ type: 'token', text: 'On' }]));
    await page.getByRole('button', { name: 'Stop' }).click();
    await expect.poll(async () => (await calls(page, 'chat_cancel')).length).toBe(1);
    await page.evaluate(() => window.__daemon.stream(1, [{ type: 'cancelled' }], true));
    const events = async () =>
      (await calls(page, 'analytics_send'))
        .map((c) => ({ event: c.args.event, ...c.args.properties }))
        .filter((e) => /^companion_(history|chat|assistant|sidebar)/.test(e.event))
        .map(({ event, surface, threads, bytes, unreadable, legacy_carried, open, has_attachment, attachment_chars, question_chars, message_count, output_tokens, reply_chars, tool_count, had_attachment, detached, latency_ms, first_token_ms, ms }) =>
          JSON.parse(JSON.stringify({ event, surface, threads, bytes, unreadable, legacy_carried, open, has_attachment, attachment_chars, question_chars, message_count, output_tokens, reply_chars, tool_count, had_attachment, detached,
            timed: [latency_ms, first_token_ms, ms].filter((v) => v !== undefined).every((v) => typeof v === 'number' && v >= 0) })));
    await expect.poll(async () => (await events()).length).toBe(10);
    expect(await events()).toEqual([
      { event: 'companion_history_loaded', surface: 'chat_window', threads: 1, bytes: history.t1.length, unreadable: 1, legacy_carried: 0, timed: true },
      { event: 'companion_sidebar_toggle', surface: 'chat_window', open: true, timed: true },
      { event: 'companion_sidebar_toggle', surface: 'chat_window', open: false, timed: true },
      { event: 'companion_sidebar_toggle', surface: 'chat_window', open: true, timed: true },
      { event: 'companion_sidebar_toggle', surface: 'chat_window', open: false, timed: true },
      { event: 'companion_chat_send', surface: 'chat_window', has_attachment: false, attachment_chars: 0, question_chars: 20, message_count: 1, timed: true },
      { event: 'companion_assistant_reply', surface: 'chat_window', output_tokens: 5, reply_chars: 15, tool_count: 0, had_attachment: false, message_count: 2, detached: false, timed: true },
      { event: 'companion_chat_send', surface: 'chat_window', has_attachment: false, attachment_chars: 0, question_chars: 15, message_count: 3, timed: true },
      { event: 'companion_chat_stop', surface: 'chat_window', message_count: 4, timed: true },
      { event: 'companion_chat_cancelled', surface: 'chat_window', reply_chars: 2, timed: true }
    ]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a long thread fades at the edges with more beyond them; new messages come in, the old ones are there; the list has its own New chat and the header a Dashboard button', async () => {
    const messages = Array.from({ length: 30 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `message ${i}` }));
    const history = { long: JSON.stringify({ id: 'long', threadId: 'long', title: 'Long', createdAt: 1, updatedAt: Date.now(), messages }) };
    const { page, problems } = await openPage(b, '/aquarium-window', { storage: listClosed,
      label: 'aquarium-window',
      more: () => {
        window.__handlers.aquarium_window_ready = () => ({ thread: 'long' });
        window.__handlers.aquarium_window_close = () => null;
      },
      daemon: { history }
    });
    const rows = page.locator('main .row');
    await expect.poll(() => rows.count()).toBe(30);
    const main = page.locator('main');
    const fades = () => main.evaluate((el) => [el.classList.contains('fade-top'), el.classList.contains('fade-bottom')]);
    // At the end: more above only.
    await expect.poll(fades).toEqual([true, false]);
    await main.evaluate((el) => (el.scrollTop = 200));
    await expect.poll(fades).toEqual([true, true]);
    await main.evaluate((el) => (el.scrollTop = 0));
    await expect.poll(fades).toEqual([false, true]);
    expect(await main.evaluate((el) => getComputedStyle(el).maskImage)).toContain('linear-gradient');
    expect(await page.locator('main .row.arrived').count()).toBe(0);
    await page.getByRole('button', { name: 'Jump to the latest message' }).click();
    await page.getByLabel('Message Tarnwick').fill('One more?');
    await page.getByLabel('Message Tarnwick').press('Enter');
    await expect.poll(() => page.locator('main .row.arrived').allTextContents()).toEqual([expect.stringContaining('One more?')]);

    // Beside a wide list the header's New chat gives way to the list's own.
    await page.getByRole('button', { name: 'Show chats' }).click();
    expect(await page.locator('header').getByRole('button', { name: 'New chat' }).count()).toBe(0);
    // The list's width springs open (past its width and back): a click aimed
    // at its New chat while it still moves can land beside it, on the list's
    // head, which a slow machine's frames made happen.
    await expect.poll(() => page.evaluate(() => document.getAnimations().length)).toBe(0);
    await page.locator('nav').getByRole('button', { name: 'New chat' }).click();
    await expect.poll(() => page.locator('.title').textContent()).toBe('New chat');
    await page.getByRole('button', { name: 'Open the Dashboard' }).click();
    await expect.poll(async () => (await calls(page, 'open_settings_window')).map((c) => c.args)).toEqual([{ page: 'home', trigger: 'header' }]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('says why its chats could not be read', async () => {
    const { page, problems } = await openPage(b, '/aquarium-window', { label: 'aquarium-window', more: windowHost, daemon: { fail: { chat_history_load: 'the disk is gone' } } });
    await expect.poll(() => page.getByRole('alert').count()).toBe(1);
    expect(await page.getByRole('alert').textContent()).toBe("Couldn't load your chats: the disk is gone");
    expect((await calls(page, 'analytics_send')).filter((c) => c.args.event === 'companion_history_loaded')).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("follows the user's text size, stored and as the dashboard changes it", async () => {
    const { page, problems } = await openPage(b, '/aquarium-window', { label: 'aquarium-window', more: windowHost });
    await page.evaluate(() => localStorage.setItem('tarnwick.appearance.aquariumTextSize', '130'));
    await page.reload();
    const field = page.getByLabel('Message Tarnwick');
    await expect.poll(() => field.count()).toBe(1);
    const size = () => field.evaluate((el) => getComputedStyle(el).fontSize);
    expect(await size()).toBe('18.2px');
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:aquarium-text-size', 100));
    await expect.poll(size).toBe('14px');
    expect(problems).toEqual([]);
    await page.close();
  });
});

// The drop's page with the desktop program's aquarium commands: a screen the
// size of the browser's, nothing saved yet.
// `follow`: the pointer is on another display ('away': the host reports it
// away; 'elsewhere': the page finds it there), which the drop moves to.
function dropHost(options = {}) {
  if (options.follow) {
    window.__handlers.aquarium_elsewhere = () => options.follow === 'elsewhere' && window.__followed === undefined;
    window.__handlers.aquarium_follow = ({ now }) => {
      window.__followed = now;
      return { display: '2', width: 800, height: 600, notch: null, menuBar: 0 };
    };
  }
  window.__handlers.aquarium_screen = () => ({ display: '1', width: 1000, height: 720, notch: null, menuBar: 0 });
  // With `glassBubbles`, the program draws glass behind the stack's bubbles.
  window.__handlers.aquarium_glass_supported = () => ({ lens: false, bubbles: options.glassBubbles === true });
  for (const c of ['aquarium_glass', 'aquarium_dock_get', 'aquarium_notes_get', 'aquarium_set_hit_rects', 'aquarium_set_watch_rects', 'aquarium_set_capture',
    'aquarium_dock_set', 'aquarium_notes_set', 'aquarium_set_chat_open', 'aquarium_set_menu_open', 'aquarium_focus', 'aquarium_blur', 'aquarium_window_open', 'open_settings_window',
    'copy_rich_text'])
    window.__handlers[c] ??= () => null;
  // The drop's window is a see-through one: the program gives its page a
  // clear surface when asked, which reaches the page as a resize.
  window.__renewals = 0;
  window.webkit.messageHandlers.tarnwickSurface = {
    postMessage: () => {
      window.__renewals += 1;
      setTimeout(() => window.dispatchEvent(new Event('resize')), 0);
    }
  };
  window.__handlers.aquarium_window_visible = () => false;
  if (options.dock) window.__handlers.aquarium_dock_get = () => options.dock;
  // With `trace`, the drawn outline of every frame: its box, path and dock.
  if (options.trace) {
    window.__trace = [];
    const look = () => {
      const p = document.querySelector('svg.body path');
      if (p) {
        const r = p.getBBox();
        window.__trace.push({ x: r.x, y: r.y, w: r.width, h: r.height, d: p.getAttribute('d'), jiggle: !!p.getAttribute('transform'), dock: document.querySelector('[data-testid=drop]')?.getAttribute('data-dock') });
      }
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }
  // Every `transform` the drop's outline is drawn with (its jiggle).
  window.__jiggles = [];
  new MutationObserver((list) => {
    for (const m of list) if (m.attributeName === 'transform' && m.target.getAttribute('transform')) window.__jiggles.push(m.target.getAttribute('transform'));
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['transform'] });
  // Every size the free drop's bubble is drawn at, and how dark.
  window.__bubbles = [];
  new MutationObserver((list) => {
    for (const m of list) {
      const el = m.target;
      if (!(el instanceof HTMLElement)) continue;
      if (el.classList.contains('bubble-glass')) window.__bubbles.push({ w: parseFloat(el.style.width), h: parseFloat(el.style.height) });
      else if (el.classList.contains('shade')) window.__bubbles.push({ shade: parseFloat(el.style.opacity) });
      else if (el.dataset.testid === 'panel') window.__bubbles.push({ panel: el.style.transform });
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['style'] });
}

// Records the first entry animation each stack row is given.
const watchRowEntries = (page) =>
  page.evaluate(() => {
    window.__rows = [];
    const seen = new WeakSet();
    new MutationObserver((list) => {
      for (const m of list) {
        const el = m.target;
        if (!(el instanceof HTMLElement) || !el.classList.contains('bubble') || !el.style.animationName || seen.has(el)) continue;
        seen.add(el);
        const v = (k) => el.style.getPropertyValue(k);
        window.__rows.push({ role: el.dataset.role ?? 'assistant', text: el.textContent.trim(), name: el.style.animationName, easing: el.style.animationTimingFunction,
          delay: el.style.animationDelay, running: el.getAnimations().map((a) => a.animationName).join(', '), dy: v('--aq-dy'), o: v('--aq-o'), s: v('--aq-s') });
      }
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['style'] });
  });

const lastHit = async (page) => (await calls(page, 'aquarium_set_hit_rects')).at(-1)?.args.rects ?? [];
const events = async (page, name) => (await calls(page, 'analytics_send')).filter((c) => c.args.event === name).map((c) => c.args.properties);
const settled = async (page, want) => {
  await expect.poll(async () => JSON.stringify(await lastHit(page)), { timeout: 10000 }).toBe(JSON.stringify(want));
};
// The top drop at rest, opened into its composer by a click.
const openComposer = async (b, options = {}) => {
  const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, ...options });
  await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
  await page.mouse.click(500, 15);
  const composer = page.getByLabel('Message Tarnwick');
  await expect.poll(() => composer.count()).toBe(1);
  return { page, problems, composer };
};

describe.skipIf(!haveChromium)('the drop', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it("draws its composer's and stack's button marks itself: none is a symbol character a desktop's fonts may lack", async () => {
    const { page, problems, composer } = await openComposer(b, { daemon: {} });
    expect(await buttonLabels(page)).toEqual(expect.arrayContaining(['Open the Dashboard', 'Open Chat Window', 'Send']));
    expect(await undrawableMarks(page)).toEqual([]);
    await composer.fill('What is on today?');
    await composer.press('Enter');
    await expect.poll(() => page.getByRole('button', { name: 'Stop' }).count()).toBe(1);
    expect(await undrawableMarks(page)).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('starts at the place the user picked before it was first up, and goes to each place picked or set later', async () => {
    // The onboarding's picker ran before the drop's page: nothing is saved,
    // the chosen place is the bottom-right corner.
    const chosen = { position: 'bottom-right' };
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, daemon: chosen });
    const drop = page.getByTestId('drop');
    await expect.poll(() => drop.getAttribute('data-dock')).toBe('corner-br');
    await settled(page, [{ x: 956, y: 676, w: 44, h: 44 }]);
    // A pick that ended without a choice leaves it; a choice moves it and is kept.
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:position-picked', { position: 'left', chosen: false }));
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:position-picked', { position: 'bottom-left', chosen: true }));
    await expect.poll(() => drop.getAttribute('data-dock')).toBe('corner-bl');
    await settled(page, [{ x: 0, y: 676, w: 44, h: 44 }]);
    // Each place is kept as the drop's dock: the one it started at, then the pick.
    expect((await calls(page, 'aquarium_dock_set')).map((c) => c.args.dock)).toEqual([
      { kind: 'corner', corner: 'br', hidden: false, stackShare: 1 / 3, ref: { width: 1000, height: 720, notch: false } },
      { kind: 'corner', corner: 'bl', hidden: false, stackShare: 1 / 3, ref: { width: 1000, height: 720, notch: false } }
    ]);
    // The place set in the dashboard's settings.
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:panel-position', 'left'));
    await expect.poll(() => drop.getAttribute('data-dock')).toBe('edge-left');
    expect((await calls(page, 'aquarium_dock_set')).at(-1).args.dock).toEqual({
      kind: 'edge', side: 'left', at: 360, hidden: false, stackShare: 1 / 3, ref: { width: 1000, height: 720, notch: false }
    });
    expect(problems).toEqual([]);
    await page.close();
    // A saved dock wins over the chosen place, and is not written again.
    const again = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, daemon: chosen, dock: { kind: 'edge', side: 'left', at: 360, ref: { width: 1000, height: 720, notch: false } } });
    await expect.poll(() => again.page.getByTestId('drop').getAttribute('data-dock')).toBe('edge-left');
    await settled(again.page, [{ x: 0, y: 339, w: 32, h: 42 }]);
    expect(await calls(again.page, 'aquarium_dock_set')).toEqual([]);
    expect(again.problems).toEqual([]);
    await again.page.close();
  });

  it('rests at the top edge with ears, is dragged into a corner where it jiggles once, and the corner is kept', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost });
    // 38 × 30 in the middle of the top edge, and 2 around it, cut at the screen.
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    const drop = page.getByTestId('drop');
    expect(await drop.getAttribute('data-dock')).toBe('edge-top');
    // Its outline flares into the wall on both ends.
    const d = await page.locator('svg.body path').getAttribute('d');
    expect(d.match(/A9 9 0 0 0/g)?.length).toBe(2);
    expect(await page.evaluate(() => window.__jiggles.length)).toBe(0);

    // Dragged from its middle to 30 px from the left and 40 from the top.
    await page.mouse.move(500, 15);
    await page.mouse.down();
    for (let i = 1; i <= 12; i++) await page.mouse.move(500 - (470 * i) / 12, 15 + (25 * i) / 12);
    await page.mouse.up();
    await expect.poll(() => drop.getAttribute('data-dock')).toBe('corner-tl');
    // Under the pointer it shows its quick buttons; left alone it settles as
    // the 42 × 42 block in the corner.
    await settled(page, [{ x: 0, y: 0, w: 100, h: 44 }]);
    await page.mouse.move(500, 400);
    await settled(page, [{ x: 0, y: 0, w: 44, h: 44 }]);
    const saved = (await calls(page, 'aquarium_dock_set')).at(-1).args.dock;
    expect(saved).toMatchObject({ kind: 'corner', corner: 'tl', hidden: false, ref: { width: 1000, height: 720, notch: false } });
    expect(await events(page, 'panel_position_dragged')).toEqual([expect.objectContaining({ surface: 'drop', position: 'corner-tl', from: 'rest' })]);
    // It jiggled on reaching its walls, and is still again; at rest, it asks
    // for a fresh drawing surface.
    await expect.poll(() => page.evaluate(() => window.__jiggles.length)).toBeGreaterThan(0);
    await expect.poll(() => page.locator('svg.body path').getAttribute('transform')).toBeNull();
    await expect.poll(() => page.evaluate(() => window.__renewals)).toBeGreaterThan(0);

    // A short press is a click, not a drag: the dock stays, the composer opens.
    await page.mouse.click(20, 20);
    await expect.poll(() => page.getByLabel('Message Tarnwick').count()).toBe(1);
    expect((await calls(page, 'aquarium_dock_set')).length).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('shows its quick buttons after a hover, opens the dashboard from one and hides them when the pointer leaves', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await page.mouse.move(500, 15);
    const dashboard = page.getByRole('button', { name: 'Open the Dashboard' });
    await expect.poll(() => dashboard.count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Open the chat window' }).count()).toBe(1);
    // The drop grew to make room for them, extending to the right.
    await settled(page, [{ x: 479, y: 0, w: 96, h: 32 }]);
    expect(await dashboard.getAttribute('data-tip-side')).toBe('below');
    await dashboard.click();
    await expect.poll(async () => (await calls(page, 'open_settings_window')).map((c) => c.args)).toEqual([{ page: 'home' }]);
    expect(await events(page, 'aquarium_dashboard_opened')).toEqual([expect.objectContaining({ surface: 'drop', trigger: 'hover' })]);
    await page.mouse.move(500, 400);
    await expect.poll(() => dashboard.count()).toBe(0);
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a press on a quick button that moves drags the drop into the corner; one that does not move is only the button\'s click', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await page.mouse.move(500, 15);
    const dashboard = page.getByRole('button', { name: 'Open the Dashboard' });
    await expect.poll(() => dashboard.count()).toBe(1);
    await settled(page, [{ x: 479, y: 0, w: 96, h: 32 }]);
    const box = await dashboard.boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    // Pressed and let go in place: the dashboard opens, nothing else.
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.up();
    await expect.poll(async () => (await calls(page, 'open_settings_window')).map((c) => c.args)).toEqual([{ page: 'home' }]);
    expect(await page.getByLabel('Message Tarnwick').count()).toBe(0);
    expect(await page.getByTestId('drop').getAttribute('data-dock')).toBe('edge-top');
    // Pressed on it again and moved: the drop is dragged, the pointer taken.
    await page.mouse.move(500, 400);
    await expect.poll(() => dashboard.count()).toBe(0);
    await page.mouse.move(500, 15);
    await expect.poll(() => dashboard.count()).toBe(1);
    const again = await dashboard.boundingBox();
    await page.mouse.move(again.x + again.width / 2, again.y + again.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 12; i++) await page.mouse.move(again.x + again.width / 2 - ((again.x + again.width / 2 - 30) * i) / 12, again.y + again.height / 2 + (25 * i) / 12);
    await page.mouse.up();
    await expect.poll(() => page.getByTestId('drop').getAttribute('data-dock')).toBe('corner-tl');
    expect((await calls(page, 'aquarium_set_capture')).map((c) => c.args.on)).toEqual([true, false, true, false]);
    expect((await calls(page, 'open_settings_window')).length).toBe(1);
    expect(await events(page, 'panel_position_dragged')).toEqual([expect.objectContaining({ surface: 'drop', position: 'corner-tl', from: 'rest' })]);
    expect(await page.getByLabel('Message Tarnwick').count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('once the host saw the pointer leave, its quick buttons go though the browser still has the pointer on it; a pointer moved there shows them again', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await page.mouse.move(500, 15);
    const dashboard = page.getByRole('button', { name: 'Open the Dashboard' });
    await expect.poll(() => dashboard.count()).toBe(1);
    await settled(page, [{ x: 479, y: 0, w: 96, h: 32 }]);
    await page.evaluate(() => window.__TARNWICK__.emit('aquarium:pointer-gone', { x: 900, y: 400 }));
    await expect.poll(() => dashboard.count()).toBe(0);
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    // The browser's own report of the pointer where it was is no hover.
    await page.evaluate(() => document.querySelector('[data-testid=drop]').dispatchEvent(new PointerEvent('pointerenter', { clientX: 500, clientY: 15 })));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 700)));
    expect(await dashboard.count()).toBe(0);
    await page.mouse.move(503, 14, { steps: 2 });
    await expect.poll(() => dashboard.count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('follows the pointer to another display: it sinks into its wall, the window moves and it grows in there', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', follow: 'away', more: dropHost });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await page.evaluate(() => window.__TARNWICK__.emit('aquarium:away', { away: true }));
    // On the narrower display it sits at the same share of the top edge.
    await settled(page, [{ x: 379, y: 0, w: 42, h: 32 }]);
    expect(await page.evaluate(() => window.__followed)).toBe(false);
    // It had sunk out of sight before the window was asked to move.
    const all = await calls(page);
    const asked = all.findIndex((c) => c.cmd === 'aquarium_follow');
    const before = all.slice(0, asked).filter((c) => c.cmd === 'aquarium_set_hit_rects').at(-1);
    expect(before.args.rects).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('follows a pointer that was already on another display when the page started listening', async () => {
    const awayAtStart = () => (window.__handlers.aquarium_away = () => window.__followed === undefined);
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', follow: 'away', more: [dropHost, awayAtStart] });
    // No event came: the page asked once, and the drop went to the narrower display.
    await settled(page, [{ x: 379, y: 0, w: 42, h: 32 }]);
    expect(await page.evaluate(() => window.__followed)).toBe(false);
    expect((await calls(page, 'aquarium_away')).length).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a note that arrives while the pointer is on another display moves the drop there at once before it shows', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', follow: 'elsewhere', more: dropHost });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:message', { text: 'Your dentist moved to Friday' }));
    await expect.poll(() => page.getByTestId('note').count()).toBe(1);
    expect(await page.evaluate(() => window.__followed)).toBe(true);
    expect(await page.getByTestId('note').textContent()).toContain('Your dentist moved to Friday');
    await expect.poll(async () => (await events(page, 'nudge_card_shown')).length).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('hidden, nothing of it shows until the pointer comes near its wall; then a sliver peeks out, and goes again', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    // The desktop's own menu, asked for at the pointer with the drop's entries.
    await page.evaluate(() => (window.__handlers['plugin:menu|popup'] = () => 'hide'));
    await page.mouse.click(500, 15, { button: 'right' });
    await expect.poll(async () => (await calls(page, 'plugin:menu|popup')).map((c) => c.args.items.map((i) => i.text ?? '-'))).toEqual([
      ['Hide', 'Hide for 1 Hour', 'Open Chat Window', '-', 'Quit Tarnwick']
    ]);
    expect((await calls(page, 'aquarium_set_menu_open')).map((c) => c.args)).toEqual([{ open: true }, { open: false }]);
    await page.mouse.move(500, 400);
    // Only the catch area around the collapsed sliver takes the mouse, and the
    // strip of its wall is watched.
    await settled(page, [{ x: 479, y: 0, w: 42, h: 10 }]);
    expect((await calls(page, 'aquarium_set_watch_rects')).at(-1).args.rects).toEqual([{ x: 425, y: 0, w: 150, h: 26 }]);
    expect(await events(page, 'aquarium_hidden')).toEqual([expect.objectContaining({ hidden: true, from: 'menu' })]);
    const height = () => page.evaluate(() => document.querySelector('svg.body')?.getBoundingClientRect().height ?? 0);
    expect(await height()).toBe(0);
    // The host reports the pointer on the wall: 13 thick, 40 long.
    await page.evaluate(() => window.__TARNWICK__.emit('aquarium:near', { near: true, x: 500, y: 0 }));
    await settled(page, [{ x: 470, y: 0, w: 60, h: 23 }]);
    expect(await height()).toBeGreaterThan(13);
    await page.evaluate(() => window.__TARNWICK__.emit('aquarium:near', { near: false }));
    await settled(page, [{ x: 479, y: 0, w: 42, h: 10 }]);
    await expect.poll(height).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('with push to open on, holding the pointer on its wall opens it once; the pointer must leave the wall before it opens again', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    const watched = async () => (await calls(page, 'aquarium_set_watch_rects')).at(-1)?.args.rects;
    const near = (p) => page.evaluate((p) => window.__TARNWICK__.emit('aquarium:near', p), p);
    const composer = page.getByLabel('Message Tarnwick');
    // Off by default: the wall is not watched while the drop shows.
    await expect.poll(watched).toEqual([]);
    // Settings turn it on: the strip of its wall is watched.
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:aquarium-push-to-open', true));
    await expect.poll(watched).toEqual([{ x: 425, y: 0, w: 150, h: 26 }]);
    // A push right after the zone changed does not count.
    await page.waitForTimeout(450);
    // Near the wall but not on it: nothing; on it: it opens.
    await near({ near: true, x: 500, y: 12 });
    await near({ near: true, x: 500, y: 0 });
    await expect.poll(() => composer.count()).toBe(1);
    expect(await events(page, 'aquarium_push_opened')).toEqual([expect.objectContaining({ surface: 'drop', hidden: false })]);
    await composer.press('Escape');
    await expect.poll(() => composer.count()).toBe(0);
    await expect.poll(watched).toEqual([{ x: 425, y: 0, w: 150, h: 26 }]);
    // The pointer never left the wall: still pressing opens nothing.
    await page.waitForTimeout(450);
    await near({ near: true, x: 510, y: 0 });
    await page.waitForTimeout(400);
    expect(await composer.count()).toBe(0);
    // It leaves and pushes again.
    await near({ near: false });
    await near({ near: true, x: 510, y: 0 });
    await expect.poll(() => composer.count()).toBe(1);
    expect((await events(page, 'aquarium_push_opened')).length).toBe(2);
    await composer.press('Escape');

    // Stored on, it is on after a reload too, and opens a hidden drop.
    await page.evaluate(() => localStorage.setItem('tarnwick.aquarium.pushToOpen', 'true'));
    await page.reload();
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await expect.poll(watched).toEqual([{ x: 425, y: 0, w: 150, h: 26 }]);
    await page.evaluate(() => (window.__handlers['plugin:menu|popup'] = () => 'hide'));
    await page.mouse.click(500, 15, { button: 'right' });
    await page.mouse.move(500, 400);
    await settled(page, [{ x: 479, y: 0, w: 42, h: 10 }]);
    await page.waitForTimeout(450);
    await near({ near: true, x: 500, y: 0 });
    await expect.poll(() => composer.count()).toBe(1);
    expect(await events(page, 'aquarium_push_opened')).toEqual([expect.objectContaining({ hidden: true })]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('opened in a plain browser, previews the drop with a host and a demo assistant of its own', async () => {
    const page = await b.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
    page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
    await page.goto(`${b.url}/aquarium?nonotch&speed=20`);
    const drop = page.getByTestId('drop');
    await expect.poll(() => drop.count()).toBe(1);
    expect(await drop.getAttribute('data-dock')).toBe('edge-top');
    await expect.poll(async () => (await page.evaluate(() => window.tarnwickPreview.hitRects())).length).toBeGreaterThan(0);
    const bar = page.getByRole('toolbar', { name: 'Preview' });
    expect(await bar.getByRole('button').allTextContents()).toEqual(['Nudge', 'Agent', 'Dictate', 'Working', 'Open']);

    // A nudge from the bar hangs off the drop.
    await bar.getByRole('button', { name: 'Nudge' }).click();
    await expect.poll(() => page.getByText('Design review at 4 pm with Sam and Priya.').count()).toBe(1);
    await expect.poll(() => page.evaluate(() => window.tarnwickPreview.notes().shown)).not.toBe(null);
    // A newer note waits behind the one on screen; the control object
    // expires the waiting one, not the one on screen.
    await page.evaluate(() => window.tarnwickPreview.agent());
    await expect.poll(async () => (await page.evaluate(() => window.tarnwickPreview.notes().unread)).length).toBe(1);
    const before = await page.evaluate(() => window.tarnwickPreview.notes());
    expect(before).toEqual({ shown: expect.stringMatching(/^preview-nudge-/), unread: [expect.stringMatching(/^preview-agent-/)] });
    await page.evaluate(() => window.tarnwickPreview.events(true));
    expect(await page.evaluate(() => window.tarnwickPreview.expireNotes())).toEqual(before.unread);
    expect(await page.evaluate(() => window.tarnwickPreview.notes())).toEqual({ shown: before.shown, unread: [] });
    expect((await page.evaluate(() => window.tarnwickPreview.events())).filter((e) => e.event === 'aquarium_unread_expired')).toEqual([
      { event: 'aquarium_unread_expired', properties: expect.objectContaining({ source: 'agent', while_closed: false, surface: 'drop' }) }
    ]);
    expect(await page.evaluate(() => window.tarnwickPreview.expireNotes())).toEqual([]);
    // Asked a question, the demo assistant answers in the drop's stack, and the thread keeps it.
    await page.evaluate(() => window.tarnwickPreview.open());
    const field = page.getByLabel('Message Tarnwick');
    await field.waitFor();
    await field.fill('What did I do this afternoon?');
    await field.press('Enter');
    await expect.poll(() => page.getByText(/you worked on the quarterly report/).count(), { timeout: 15000 }).toBeGreaterThan(0);
    await expect
      .poll(async () => (await page.evaluate(() => window.tarnwickPreview.thread().document)) ?? '', { timeout: 15000 })
      .toContain('quarterly report');
    expect((await page.evaluate(() => window.tarnwickPreview.calls())).chat_send).toBe(1);
    // Another window saves a message to the same thread: the drop shows it.
    await page.evaluate(() => window.tarnwickPreview.saveElsewhere([{ role: 'assistant', content: 'Written in the chat window.' }]));
    await expect.poll(() => page.getByText('Written in the chat window.').count(), { timeout: 10000 }).toBeGreaterThan(0);
    // Presses outside the drop are the preview host's outside presses.
    await page.mouse.click(900, 650);
    // Its outline is traced frame by frame.
    const trace = await page.evaluate(() => window.tarnwickPreview.trace());
    expect(trace.length).toBeGreaterThan(10);
    expect(trace.at(-1)).toMatchObject({ display: 'A' });
    expect(typeof trace.at(-1).outline).toBe('string');
    expect(problems).toEqual([]);
    await page.close();

    // `clean` leaves the bar out; `cutout` draws the notch in red.
    const clean = await b.context.newPage();
    await clean.goto(`${b.url}/aquarium?clean&cutout=30`);
    await expect.poll(() => clean.getByTestId('drop').count()).toBe(1);
    expect(await clean.getByRole('toolbar', { name: 'Preview' }).count()).toBe(0);
    expect(await clean.locator('.preview-cutout').evaluate((el) => [el.style.width, el.style.height])).toEqual(['200px', '30px']);
    await clean.close();
  });

  it('previewed with a second display, the idle drop follows the pointer there', async () => {
    const page = await b.context.newPage();
    await page.goto(`${b.url}/aquarium?nonotch&displays&bsize=640x480&clean`);
    await expect.poll(() => page.getByTestId('drop').count()).toBe(1);
    expect(await page.evaluate(() => window.tarnwickPreview.display().display)).toBe('A');
    expect(await page.evaluate(() => window.tarnwickPreview.pointerTo('B'))).toBe(true);
    await expect.poll(() => page.evaluate(() => window.tarnwickPreview.calls().aquarium_follow ?? 0)).toBeGreaterThan(0);
    expect(await page.evaluate(() => window.tarnwickPreview.display())).toEqual({ display: 'B', width: 640, height: 480, notch: null, menuBar: 24 });
    await page.close();
  });

  it('a free drop floats in its glass bubble over the lens, and without either once the free-drop setting says none, live', async () => {
    const { page, problems } = await openPage(b, '/aquarium', {
      label: 'aquarium',
      more: () => {
        window.__freeDrop = 'glass';
        window.__handlers.flags_panel = () => ({
          visible: false,
          on: {},
          flags: [],
          secrets: [],
          settings: [{ key: 'aquarium_free_drop', value: window.__freeDrop, default: 'glass', stored: null }]
        });
        window.__handlers.aquarium_dock_get = () => ({ kind: 'free', x: 300, y: 300, ref: { width: 1000, height: 720, notch: false } });
        window.__handlers.aquarium_glass_supported = () => ({ lens: true, bubbles: false });
        window.__handlers.aquarium_screen = () => ({ display: '1', width: 1000, height: 720, notch: null, menuBar: 0 });
        for (const c of ['aquarium_glass', 'aquarium_notes_get', 'aquarium_set_hit_rects', 'aquarium_set_watch_rects', 'aquarium_set_capture', 'aquarium_dock_set',
          'aquarium_notes_set', 'aquarium_set_chat_open', 'aquarium_focus', 'aquarium_blur'])
          window.__handlers[c] ??= () => null;
        window.__handlers.aquarium_window_visible = () => false;
      }
    });
    const bubble = page.locator('.bubble-glass');
    const lens = async () => ((await calls(page, 'aquarium_glass')).at(-1)?.args.items ?? []).length;
    await expect.poll(() => bubble.count()).toBe(1);
    await expect.poll(lens).toBe(1);
    expect(await bubble.evaluate((el) => el.classList.contains('lens'))).toBe(true);

    await page.evaluate(() => {
      window.__freeDrop = 'none';
      window.__TARNWICK__.emit('tarnwick:flags-changed', null);
    });
    await expect.poll(() => bubble.count()).toBe(0);
    await expect.poll(lens).toBe(0);
    // The drop itself is still there, where it was.
    expect(await page.getByTestId('drop').getAttribute('data-dock')).toBe('free');
    await page.evaluate(() => {
      window.__freeDrop = 'glass';
      window.__TARNWICK__.emit('tarnwick:flags-changed', null);
    });
    await expect.poll(() => bubble.count()).toBe(1);
    await expect.poll(lens).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('dragged free, its bubble stretches with its speed; near a wall it darkens and the wall reaches out to it; let go, the wall takes its blob back', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    const drop = page.getByTestId('drop');
    const body = () => page.evaluate(() => {
      const r = document.querySelector('svg.body path')?.getBoundingClientRect();
      return r ? { x: r.x, w: r.width, h: r.height } : null;
    });
    await page.mouse.move(500, 15);
    await page.mouse.down();
    await page.mouse.move(500, 300, { steps: 6 });
    await expect.poll(() => drop.getAttribute('data-dock')).toBe('free');
    await page.evaluate(() => (window.__bubbles = []));
    // Quickly sideways in the open: wider than high on the way.
    await page.mouse.move(200, 300, { steps: 5 });
    await expect.poll(() => page.evaluate(() => window.__bubbles.filter((s) => s.w > 0).some((s) => s.w > s.h + 1))).toBe(true);
    // Slowly to 60 px from the left side: still free, darker, and a blob of
    // the left wall reaches out under it.
    await page.mouse.move(60, 300, { steps: 10 });
    await expect.poll(async () => (await body())?.x ?? -1).toBe(0);
    await expect.poll(async () => (await body())?.w ?? 0).toBeGreaterThan(4);
    expect(await drop.getAttribute('data-dock')).toBe('free');
    await expect.poll(() => page.locator('.bubble-glass .shade').count()).toBe(1);
    const shade = Number(await page.locator('.bubble-glass .shade').evaluate((el) => el.style.opacity));
    expect(shade).toBeGreaterThan(0.2);
    expect(shade).toBeLessThan(0.9);
    // Moved back into the open (still held), the blob shrinks and the shade goes.
    await page.mouse.move(300, 300, { steps: 8 });
    await expect.poll(() => page.locator('.bubble-glass .shade').count()).toBe(0);
    await page.mouse.move(60, 300, { steps: 8 });
    await expect.poll(() => page.locator('.bubble-glass .shade').count()).toBe(1);
    await page.mouse.up();
    // Let go, it rests as a round bubble: no shade, no blob, and its bubble is the one hit rectangle.
    await expect.poll(() => page.locator('.bubble-glass .shade').count()).toBe(0);
    await expect.poll(body).toBeNull();
    await page.mouse.move(500, 600);
    await settled(page, [{ x: 44, y: 284, w: 32, h: 32 }]);
    expect((await calls(page, 'aquarium_dock_set')).at(-1).args.dock).toMatchObject({ kind: 'free', x: 60, y: 300 });

    // With reduced motion it neither stretches nor darkens.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const round = () => page.locator('.bubble-glass').evaluate((el) => el.style.width === el.style.height);
    await page.mouse.move(60, 300);
    await page.mouse.down();
    await page.mouse.move(500, 300, { steps: 5 });
    await expect.poll(round).toBe(true);
    await page.evaluate(() => (window.__bubbles = []));
    await page.mouse.move(500, 560, { steps: 20 });
    // Wait until it got there: the whole move is in the record.
    await settled(page, [{ x: 484, y: 544, w: 32, h: 32 }]);
    const upright = await page.evaluate(() => window.__bubbles.filter((s) => s.w > 0));
    expect(upright.length).toBeGreaterThan(2);
    expect(upright.every((s) => Math.abs(s.w - s.h) < 0.5)).toBe(true);
    await page.mouse.move(55, 560, { steps: 10 });
    await expect.poll(async () => (await body())?.w ?? 0).toBeGreaterThan(4);
    await page.mouse.up();
    expect(await page.evaluate(() => window.__bubbles.some((s) => s.shade > 0))).toBe(false);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('docked at the left edge and dragged into the corner it slides up its wall, pushes past the top, jiggles once and only then sharpens its corners', async () => {
    const dock = { kind: 'edge', side: 'left', at: 400, ref: { width: 1000, height: 720, notch: false } };
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, dock, trace: true });
    // 30 × 38 on the left wall at 400 (bottom end 19 below it).
    await settled(page, [{ x: 0, y: 379, w: 32, h: 42 }]);
    await page.evaluate(() => (window.__trace = []));
    await page.mouse.move(15, 400);
    await page.mouse.down();
    for (let i = 1; i <= 12; i++) await page.mouse.move(15 + (10 * i) / 12, 400 - (370 * i) / 12);
    await page.mouse.up();
    await page.mouse.move(500, 400);
    await settled(page, [{ x: 0, y: 0, w: 44, h: 44 }]);
    await expect.poll(() => page.evaluate(() => window.__trace.at(-1)?.jiggle)).toBe(false);
    const trace = await page.evaluate(() => window.__trace);
    // The top-left corner's radius as drawn: the arc the outline turns it with.
    const radius = (d) => {
      const m = /^M[^LA]+L[^LA]+A([\d.]+) /.exec(d);
      return m ? Number(m[1]) : 0;
    };
    // It never left its wall.
    expect(Math.max(...trace.map((f) => f.x))).toBeLessThanOrEqual(0.9);
    const corner = trace.filter((f) => f.dock === 'corner-tl');
    expect(corner.length).toBeGreaterThan(5);
    // Pushed past the top wall, by no more than 10 px.
    const top = Math.min(...corner.map((f) => f.y));
    expect(top).toBeLessThan(-3);
    expect(top).toBeGreaterThanOrEqual(-10.5);
    // Round on its way up; sharp only once it touched the top.
    const touchedAt = corner.findIndex((f) => f.y <= 0.9);
    expect(touchedAt).toBeGreaterThan(0);
    expect(Math.max(...corner.slice(0, touchedAt).map((f) => radius(f.d)))).toBeGreaterThan(4);
    const sharp = corner.findIndex((f) => radius(f.d) < 0.5 && f.y > 0.9 && corner.indexOf(f) > 2);
    expect(sharp).toBe(-1);
    expect(radius(corner.at(-1).d)).toBe(0);
    // One jiggle: its outline was drawn jiggling in one run of frames (a
    // frame where the swing passes through nothing does not end it).
    const runs = trace.filter((f, i) => f.jiggle && !trace.slice(Math.max(0, i - 3), i).some((g) => g.jiggle)).length;
    expect(runs).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });
});

// A note's hold, its chime and the glyphs, with a clock the test moves on.
describe.skipIf(!haveChromium)('the drop\'s notes and glyphs', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  const idle = (page, s) => page.evaluate((v) => (window.__daemon.idle = v), s);
  const deliver = (page, payload) => page.evaluate((p) => window.__TARNWICK__.emit('tarnwick:message', p), payload);
  const glyph = (page) => page.evaluate(() => document.querySelector('[data-testid=glyph]')?.getAttribute('data-glyph') ?? null);

  it('a note counts only the seconds the user is at the keyboard, pauses under the pointer, then folds into the unread dot', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', clock: true, more: dropHost });
    await page.clock.runFor(2000);
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    // 20 characters of an agent's note: 9,000 + 900 ms of attended time.
    const text = 'Invoice 42 is open..';
    await idle(page, 45);
    await deliver(page, { id: 'n1', text, source: 'agent' });
    await expect.poll(() => page.getByTestId('note').count()).toBe(1);
    const asks = async () => (await calls(page, 'seconds_since_last_input')).length;
    await expect.poll(asks).toBe(1); // whether to chime
    // Away from the keyboard for 30 s: the note stays, and the hold still
    // looks every second, so a user coming back is seen within the second.
    await page.clock.runFor(30000);
    expect(await page.getByTestId('note').count()).toBe(1);
    expect(await asks()).toBe(1 + 30);
    // Back: 5 s at the keyboard, then the pointer rests on the note for 20 s.
    await idle(page, 2);
    await page.clock.runFor(5000);
    const box = await page.getByTestId('note').boundingBox();
    await page.mouse.move(box.x + 20, box.y + 10);
    await page.clock.runFor(20000);
    expect(await page.getByTestId('note').count()).toBe(1);
    await page.mouse.move(900, 600);
    await page.clock.runFor(6000);
    await expect.poll(() => page.getByTestId('note').count()).toBe(0);
    await expect.poll(() => glyph(page)).toBe('unread');
    // No note held: nothing asks any more.
    const held = await asks();
    await page.clock.runFor(10000);
    expect(await asks()).toBe(held);
    const [shown] = await events(page, 'nudge_card_shown');
    // Idle 45 s: within two minutes, so it chimed at the daily volume, but not present.
    expect(shown).toMatchObject({ source: 'agent', tier: 'daily', hold_ms: 9900, present: false, chimed: true, from_unread: false, beats: 1, text_len: 20 });
    expect((await calls(page, 'play_nudge_cue')).map((c) => c.args)).toEqual([{ volume: 0.75 }]);
    const [expired] = await events(page, 'nudge_card_expired');
    expect(expired).toMatchObject({ tier: 'daily', attended_ms: 10000, away_ms: 30000, beats: 1 });
    expect(expired.wall_ms).toBeGreaterThanOrEqual(60000);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a note for a user away for minutes rings nothing; an urgent one for a user at the keyboard rings at full volume', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await idle(page, 300);
    await deliver(page, { id: 'a', text: 'While you were out', source: 'morning_brief' });
    await expect.poll(async () => (await events(page, 'nudge_card_shown')).length).toBe(1);
    expect((await events(page, 'nudge_card_shown'))[0]).toMatchObject({ chimed: false, present: false, tier: 'daily' });
    // The shown note is dismissed (its bubbles sink away first); the next one rings.
    await page.getByRole('button', { name: 'Dismiss' }).click();
    await expect.poll(() => page.getByTestId('note').count()).toBe(0);
    await idle(page, 3);
    await deliver(page, { id: 'b', text: 'Standup in 5 minutes', source: 'meeting_prep' });
    await expect.poll(async () => (await events(page, 'nudge_card_shown')).length).toBe(2);
    expect((await events(page, 'nudge_card_shown'))[1]).toMatchObject({ chimed: true, present: true, tier: 'urgent', hold_ms: 14000 + 45 * 20 });
    expect((await calls(page, 'play_nudge_cue')).map((c) => c.args)).toEqual([{ volume: 1 }]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('the same message again keeps one note and counts as a repeat; its button opens the dashboard where it points; delete all data empties the waiting notes', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    const note = { text: 'Try the weekly review', source: 'feature_release', cta: { label: 'Open it', page: 'review' }, tags: { feature_slug: 'review' } };
    await deliver(page, { id: 'a', ...note });
    await deliver(page, { id: 'b', ...note, text: ' Try the weekly review ' });
    await expect.poll(async () => (await events(page, 'nudge_delivered')).length).toBe(2);
    expect((await events(page, 'nudge_delivered')).map((e) => [e.repeat, e.feature_slug, e.source])).toEqual([
      [false, 'review', 'feature_release'],
      [true, 'review', 'feature_release']
    ]);
    const saved = async () => (await calls(page, 'aquarium_notes_set')).at(-1)?.args.notes.map((n) => n.id);
    expect(await saved()).toEqual(['a']);
    // The button sits with the note's last beat and leads where it points.
    await page.getByTestId('note-cta').click();
    await expect.poll(async () => (await calls(page, 'open_settings_window')).map((c) => c.args)).toEqual([{ page: 'review' }]);
    expect(await events(page, 'nudge_cta_clicked')).toEqual([expect.objectContaining({ target: 'dashboard', page: 'review', source: 'feature_release', feature_slug: 'review' })]);
    await expect.poll(() => page.getByTestId('note').count()).toBe(0);
    expect(await saved()).toEqual([]);
    // One note shows, one waits; a wipe takes both and saves the empty list.
    await deliver(page, { id: 'c', text: 'Invoice 42 is open', source: 'agent' });
    await deliver(page, { id: 'd', text: 'Standup soon', source: 'meeting_prep' });
    await expect.poll(saved).toEqual(['c', 'd']);
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:chat-history-wiped', null));
    await expect.poll(saved).toEqual([]);
    await expect.poll(() => page.getByTestId('note').count()).toBe(0);
    await expect.poll(() => glyph(page)).toBe(null);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('the notes of a health problem go once health is back to ok: at start when the program confirms it, later when it says so', async () => {
    // Two notes kept from before, one of them about the program's health.
    const kept = () => {
      window.__handlers.aquarium_notes_get = () => [
        { id: 'h1', text: 'Tarnwick cannot read the screen', source: 'health', receivedAt: Date.now() },
        { id: 'a1', text: 'Invoice 42 is open', source: 'agent', receivedAt: Date.now() }
      ];
    };
    const saved = async (page) => (await calls(page, 'aquarium_notes_set')).at(-1)?.args.notes.map((n) => n.id);
    for (const [confirmed, atStart] of [[true, ['a1']], [false, undefined]]) {
      const ok = (v) => (window.__handlers.health_confirmed_ok = () => v.confirmed);
      const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: [dropHost, kept, ok], confirmed });
      await expect.poll(async () => (await calls(page, 'health_confirmed_ok')).length).toBe(1);
      await expect.poll(() => saved(page)).toEqual(atStart);
      if (!confirmed) {
        // A state other than ok leaves them; ok takes the health notes, a new
        // one with them. The note on screen is kept first.
        await deliver(page, { id: 'h2', text: 'Memory is paused', source: 'health' });
        await expect.poll(() => saved(page)).toEqual(['h2', 'h1', 'a1']);
        await page.evaluate(() => window.__TARNWICK__.emit('health-status', { state: 'capture-stuck' }));
        await page.evaluate(() => window.__TARNWICK__.emit('health-status', { state: 'ok' }));
        await expect.poll(() => saved(page)).toEqual(['a1']);
        await expect.poll(() => page.getByTestId('note').filter({ hasText: 'Memory is paused' }).count()).toBe(0);
      }
      expect(problems).toEqual([]);
      await page.close();
    }
  });

  it('the end of onboarding opens the composer on its first message as a reply to the welcome note, without sending it', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, daemon: {} });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await deliver(page, { id: 'w1', text: 'Hi! Nice to meet you.|||Ask me anything.', source: 'welcome' });
    await expect.poll(async () => (await calls(page, 'aquarium_notes_set')).at(-1)?.args.notes.map((n) => n.id)).toEqual(['w1']);
    const unlock = (prefill) => page.evaluate((p) => window.__TARNWICK__.emit('tarnwick:onboarding-peek-unlock', { unlocked: true, prefill: p }), prefill);
    // Without a message to start from, nothing opens.
    for (const blank of [null, '', '   ']) await unlock(blank);
    const composer = page.getByLabel('Message Tarnwick');
    await unlock('Catch me up on the Atlas plan');
    await expect.poll(() => composer.count()).toBe(1);
    await expect.poll(() => composer.inputValue()).toBe('Catch me up on the Atlas plan');
    const bubbles = page.locator('.stack .bubble.assistant .md');
    await expect.poll(() => bubbles.allTextContents().then((t) => t.map((x) => x.trim()).sort())).toEqual(['Ask me anything.', 'Hi! Nice to meet you.']);
    expect((await calls(page, 'aquarium_notes_set')).at(-1).args.notes).toEqual([]);
    expect(await page.locator('.stack .bubble.user').count()).toBe(0);
    expect(await calls(page, 'chat_send')).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("a note answered in the drop keeps its button on its last beat, which leads where it points", async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, daemon: {} });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await deliver(page, { id: 'r1', text: 'Your review is due.|||It takes ten minutes.', source: 'feature_release', cta: { label: 'Start it', page: 'review' } });
    await expect.poll(() => page.getByTestId('note').count()).toBe(1);
    await page.getByRole('button', { name: 'Reply' }).click();
    const bubbles = page.locator('.stack .bubble.assistant');
    await expect.poll(() => bubbles.count()).toBe(2);
    // (Grown down from the top edge, the newest row sits nearest the drop.)
    const rows = await bubbles.evaluateAll((els) => els.map((e) => [e.querySelector('.md')?.textContent.trim(), !!e.querySelector('[data-testid=bubble-cta]')]));
    expect(Object.fromEntries(rows)).toEqual({ 'Your review is due.': false, 'It takes ten minutes.': true });
    await bubbles.filter({ hasText: 'It takes ten minutes.' }).getByTestId('bubble-cta').click();
    await expect.poll(async () => (await calls(page, 'open_settings_window')).map((c) => c.args)).toEqual([{ page: 'review' }]);
    expect(await events(page, 'nudge_cta_clicked')).toEqual([expect.objectContaining({ target: 'dashboard', page: 'review', source: 'feature_release' })]);
    // Nothing was dismissed: the bubbles stay.
    expect(await bubbles.count()).toBe(2);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a note of three beats shows three bubbles, each with its copy button, the dismiss on the farthest and its button and Reply on the last; a press on its text takes the keyboard, given back when it goes', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, daemon: {} });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await deliver(page, { id: 't3', text: 'Standup moved.||| It is at ten now. |||Bring the numbers.', source: 'meeting_prep', cta: { label: 'Open notes', page: 'memory' } });
    const note = page.getByTestId('note');
    await expect.poll(() => note.count()).toBe(1);
    // Hung below the drop at the top edge, the last beat is the farthest.
    const beats = await note.locator('.beat').evaluateAll((els) =>
      els.map((e) => ({
        text: e.querySelector('p').textContent,
        buttons: [...e.querySelectorAll('button')].map((x) => x.getAttribute('aria-label') ?? x.textContent.trim())
      }))
    );
    expect(beats).toEqual([
      { text: 'Standup moved.', buttons: ['Copy message'] },
      { text: 'It is at ten now.', buttons: ['Copy message'] },
      { text: 'Bring the numbers.', buttons: ['Dismiss', 'Copy message', 'Open notes', 'Reply'] }
    ]);
    const before = (await calls(page)).length;
    await note.locator('.beat p').nth(1).click();
    await expect.poll(async () => (await calls(page)).slice(before).map((c) => c.cmd).filter((c) => c === 'aquarium_focus' || c === 'aquarium_blur')).toEqual(['aquarium_focus']);
    // Dismissed, the note gives the keyboard back to where it was.
    await note.getByRole('button', { name: 'Dismiss' }).click();
    await expect.poll(() => note.count()).toBe(0);
    await expect
      .poll(async () => (await calls(page)).slice(before).filter((c) => c.cmd === 'aquarium_focus' || c.cmd === 'aquarium_blur').map((c) => [c.cmd, c.args]))
      .toEqual([['aquarium_focus', {}], ['aquarium_blur', { returnFocus: true }]]);
    expect(await events(page, 'nudge_card_dismissed')).toEqual([expect.objectContaining({ source: 'meeting_prep', surface: 'drop' })]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('one shared tooltip names the hovered control after a moment, on the side away from the wall', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    // The tooltip as drawn now (null while none shows).
    const tip = () =>
      page.evaluate(() => {
        const t = document.querySelector('[data-testid=tooltip]');
        if (!t) return null;
        const r = t.getBoundingClientRect();
        return { text: t.textContent.trim(), side: t.dataset.side, x: r.x, y: r.y, w: r.width, h: r.height };
      });
    await page.mouse.move(500, 15);
    const dashboard = page.getByRole('button', { name: 'Open the Dashboard' });
    await expect.poll(() => dashboard.count()).toBe(1);
    await settled(page, [{ x: 479, y: 0, w: 96, h: 32 }]);
    const box = await dashboard.boundingBox();
    await page.mouse.move(box.x + 12, box.y + 12);
    // Not at once: only after the pointer rested on it.
    expect(await tip()).toBe(null);
    await expect.poll(async () => (await tip())?.text).toBe('Dashboard');
    const t = await tip();
    expect(t.side).toBe('below');
    expect(Math.abs(t.y - (box.y + box.height + 6))).toBeLessThanOrEqual(1);
    expect(Math.abs(t.x + t.w / 2 - (box.x + box.width / 2))).toBeLessThanOrEqual(1);
    // The next control takes the same tooltip over.
    const chat = await page.getByRole('button', { name: 'Open the chat window' }).boundingBox();
    await page.mouse.move(chat.x + 12, chat.y + 12);
    await expect.poll(async () => (await tip())?.text).toBe('Chat window');
    expect(await page.getByTestId('tooltip').count()).toBe(1);
    await page.mouse.move(500, 400);
    await expect.poll(tip).toBe(null);

    // A note's reply button tips to its right.
    const renews = () => page.evaluate(() => window.__renewals);
    const beforeNote = await renews();
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:message', { text: 'Your dentist moved to Friday' }));
    const reply = page.getByRole('button', { name: 'Reply' });
    await expect.poll(() => reply.count()).toBe(1);
    // The drop has come to rest (and had its surface renewed for that).
    await expect.poll(renews).toBeGreaterThan(beforeNote);
    const r = await reply.boundingBox();
    await page.mouse.move(r.x + 5, r.y + 5);
    await expect.poll(async () => (await tip())?.side).toBe('right');
    // 6 px right of the button, wherever the note has come to rest.
    const gap = () =>
      page.evaluate(() => {
        const t = document.querySelector('[data-testid=tooltip]').getBoundingClientRect();
        const btn = [...document.querySelectorAll('button')].find((e) => e.textContent === 'Reply').getBoundingClientRect();
        return Math.round(t.x - btn.right);
      });
    await expect.poll(gap).toBe(6);
    // Gone again (the pointer on the note's text), the program is asked for
    // a fresh surface so that no pixels of it stay behind.
    const renewed = await renews();
    const note = await page.getByTestId('note').boundingBox();
    await page.mouse.move(note.x + 20, note.y + 12);
    await expect.poll(tip).toBe(null);
    await expect.poll(renews).toBeGreaterThan(renewed);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("draws its note, tooltips, composer and bubbles at the user's text size, read at start and followed when the dashboard changes it", async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost });
    await page.evaluate(() => localStorage.setItem('tarnwick.appearance.aquariumTextSize', '150'));
    await page.reload();
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    const size = (loc) => loc.evaluate((el) => getComputedStyle(el).fontSize);
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:message', { text: 'Your dentist moved to Friday' }));
    const note = page.getByTestId('note');
    await expect.poll(() => note.count()).toBe(1);
    expect(await size(note.locator('p').first())).toBe('21px');
    const reply = page.getByRole('button', { name: 'Reply' });
    const r = await reply.boundingBox();
    await page.mouse.move(r.x + 5, r.y + 5);
    const tip = page.getByTestId('tooltip');
    await expect.poll(() => tip.count()).toBe(1);
    expect(await size(tip)).toBe('18px');
    // Replying opens the composer with the note as the first bubble.
    await reply.click();
    const composer = page.getByLabel('Message Tarnwick');
    await expect.poll(() => composer.count()).toBe(1);
    const bubble = page.locator('.stack .bubble').first();
    await expect.poll(() => bubble.count()).toBe(1);
    expect([await size(composer), await size(bubble)]).toEqual(['21px', '21px']);
    // The dashboard's slider: the open composer follows at once.
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:aquarium-text-size', 120));
    await expect.poll(() => size(composer)).toBe('16.8px');
    expect(await size(bubble)).toBe('16.8px');
    // A size the slider cannot give is normalised, not taken as it is.
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:aquarium-text-size', 400));
    await expect.poll(() => size(composer)).toBe('21px');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('copies a bubble as Markdown and rich text with a copied mark; a long bubble keeps its button in the middle and in view; a failed copy is logged', async () => {
    // At the bottom edge, so the stack grows up and lists its rows oldest first.
    const dock = { kind: 'edge', side: 'bottom', at: 500 };
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, dock, daemon: {} });
    const warned = warnings(page);
    await settled(page, [{ x: 479, y: 688, w: 42, h: 32 }]);
    await page.mouse.click(500, 705);
    await expect.poll(() => page.getByLabel('Message Tarnwick').count()).toBe(1);
    await ask(page, 'What *now*?', RICH);
    const bubbles = page.locator('.stack .bubble');
    await expect.poll(() => bubbles.count()).toBe(2);
    await calm(page);
    const [user, reply] = [bubbles.nth(0), bubbles.nth(1)];
    const copyOf = (row) => row.locator('.copy');
    // Beside each bubble, towards the middle, at its foot; shown under the pointer.
    const box = async (loc) => loc.boundingBox();
    const [ub, ubt, rb, rbt] = [await box(user), await box(copyOf(user)), await box(reply), await box(copyOf(reply))];
    expect(ubt.x + ubt.width).toBeLessThanOrEqual(ub.x);
    expect(rbt.x).toBeGreaterThanOrEqual(rb.x + rb.width);
    // (inside the bubble's 1 px rim)
    expect(Math.abs(rbt.y + rbt.height - (rb.y + rb.height))).toBeLessThanOrEqual(1.5);
    // Drawn as the page's own control in the bubble's colour, not as the browser's button.
    const look = (el) => [getComputedStyle(el).borderTopStyle, getComputedStyle(el).color === getComputedStyle(el.closest('.bubble')).color];
    expect([await copyOf(user).evaluate(look), await copyOf(reply).evaluate(look)]).toEqual([['none', true], ['none', true]]);
    const opacity = () => copyOf(reply).evaluate((el) => getComputedStyle(el).opacity);
    expect(await opacity()).toBe('0');
    await reply.hover();
    await expect.poll(opacity).toBe('1');

    await reply.getByRole('button', { name: 'Copy message' }).click();
    await expect.poll(async () => (await calls(page, 'copy_rich_text')).length).toBe(1);
    const copiedAt = Date.now();
    expect((await calls(page, 'copy_rich_text'))[0].args).toMatchObject({ plain: RICH, rtf: markdownToRtf(RICH) });
    expect((await calls(page, 'copy_rich_text'))[0].args.html).toContain('<strong>');
    const mark = reply.getByRole('button', { name: 'Copied' });
    await expect.poll(() => mark.count()).toBe(1);
    expect(await mark.locator('path').getAttribute('d')).toMatch(/^M4 12\.5/);
    await expect.poll(() => mark.count(), { timeout: 10000 }).toBe(0);
    expect(Date.now() - copiedAt).toBeGreaterThanOrEqual(1300);

    // A reply of 500 characters: its button sits at its middle.
    const fits = 'word '.repeat(100).trim() + ' ends.';
    expect(fits.length).toBeGreaterThanOrEqual(500);
    await ask(page, 'And then?', fits);
    await expect.poll(() => bubbles.count()).toBe(4);
    await calm(page);
    const middle = async (row) => {
      const [a, c] = [await box(row), await box(copyOf(row))];
      return Math.round(c.y + c.height / 2 - (a.y + a.height / 2));
    };
    const mid = bubbles.nth(3);
    await page.locator('.stack').evaluate((el) => {
      const row = el.children[3];
      el.scrollTop = row.offsetTop - el.offsetTop + row.offsetHeight / 2 - el.clientHeight / 2;
    });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(Math.abs(await middle(mid))).toBeLessThanOrEqual(1);
    // One taller than the stack: scrolled to either end of it, the button stays in view.
    await ask(page, 'Tell me everything.', 'Lots to say here. '.repeat(120));
    await expect.poll(() => bubbles.count()).toBe(6);
    await calm(page);
    const long = bubbles.nth(5);
    const stack = page.locator('.stack');
    expect((await box(long)).height).toBeGreaterThan((await box(stack)).height + 100);
    const inView = async () => {
      const [s, c] = [await box(stack), await box(copyOf(long))];
      return c.y >= s.y && c.y + c.height <= s.y + s.height;
    };
    for (const at of ['top', 'bottom']) {
      await stack.evaluate((el, at) => {
        const row = el.lastElementChild;
        el.scrollTop = at === 'top' ? row.offsetTop - el.offsetTop : el.scrollHeight;
      }, at);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      expect(await inView()).toBe(true);
    }

    // A clipboard that refuses: logged, and no mark.
    await page.evaluate(() => (window.__daemon.fail.copy_rich_text = 'the clipboard is held by another program'));
    await long.hover();
    await long.getByRole('button', { name: 'Copy message' }).click();
    await expect.poll(() => warned.filter((w) => w.startsWith('aquarium: copy failed')).length).toBe(1);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await page.getByRole('button', { name: 'Copied' }).count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('its text field grows with its lines up to the cap and then scrolls; the panel and its hit rectangle follow; at 150 % text the bounds scale', async () => {
    const { page, problems, composer: field } = await openComposer(b);
    const sizes = () =>
      field.evaluate((el) => ({ field: el.getBoundingClientRect().height, row: el.parentElement.getBoundingClientRect().height, scrolls: el.scrollHeight > el.clientHeight + 1, top: el.scrollTop }));
    // The drop's hit rectangle once it has stopped moving.
    const still = async () => {
      let last = null;
      await expect.poll(async () => {
        const now = JSON.stringify(await lastHit(page));
        const same = now === last;
        last = now;
        return same && (await page.evaluate(() => document.getAnimations().length)) === 0;
      }, { intervals: [300] }).toBe(true);
      return JSON.parse(last)[0].h;
    };
    await expect.poll(sizes).toMatchObject({ field: 22, row: 36, scrolls: false });
    // A press on the row above the field leaves the keyboard in it.
    const row = await field.evaluate((el) => { const r = el.parentElement.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + 3 }; });
    await page.mouse.click(row.x, row.y);
    expect(await field.evaluate((el) => document.activeElement === el)).toBe(true);
    const base = await still();
    const lines = async (n) => {
      await field.fill('');
      await field.focus();
      for (let i = 1; i <= n; i++) {
        await page.keyboard.type(`line ${i}`);
        if (i < n) await page.keyboard.press('Shift+Enter');
      }
    };
    // Three lines: 66 px, the row 80, and the drop 44 px taller.
    await lines(3);
    await expect.poll(sizes).toMatchObject({ field: 66, row: 80, scrolls: false });
    expect(Math.abs((await still()) - base - 44)).toBeLessThanOrEqual(1);
    // Eight lines: held at 132 and scrolled to the caret on the last line.
    await lines(8);
    await expect.poll(sizes).toMatchObject({ field: 132, row: 146, scrolls: true });
    expect((await sizes()).top).toBeGreaterThan(0);
    expect(Math.abs((await still()) - base - 110)).toBeLessThanOrEqual(1);
    // Emptied, back to one line.
    await field.fill('');
    await expect.poll(sizes).toMatchObject({ field: 22, row: 36, scrolls: false });
    expect(Math.abs((await still()) - base)).toBeLessThanOrEqual(1);

    // At 150 % text one line is 33 px and the cap 198.
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:aquarium-text-size', 150));
    await expect.poll(sizes).toMatchObject({ field: 33, row: 47 });
    await lines(2);
    await expect.poll(sizes).toMatchObject({ field: 66, row: 80, scrolls: false });
    await lines(8);
    await expect.poll(sizes).toMatchObject({ field: 198, row: 212, scrolls: true });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('an empty composer nobody uses closes 3.5 s after it opened; keys and typed text keep it open, and the wait counts from the last of them', async () => {
    // The page's clock moves only when the test moves it, so each wait is
    // page time however slowly the machine gets round to the next look.
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', clock: true, more: dropHost });
    await page.clock.runFor(2000);
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    const field = page.getByLabel('Message Tarnwick');
    // When the composer last told the program it closed, in page time.
    await page.evaluate(() => {
      window.__closedAt = null;
      const h = window.__handlers.aquarium_set_chat_open;
      window.__handlers.aquarium_set_chat_open = (a) => {
        if (a.open === false) window.__closedAt = performance.now();
        return h(a);
      };
    });
    const now = () => page.evaluate(() => performance.now());
    const closedAt = () => page.evaluate(() => window.__closedAt);
    const openIt = async () => {
      await page.evaluate(() => (window.__closedAt = null));
      const at = await now();
      await page.mouse.click(500, 15);
      await expect.poll(() => field.count()).toBe(1);
      // The keyboard is elsewhere: the short wait applies.
      await field.evaluate((el) => el.blur());
      return at;
    };
    // Moves the page's clock on to `until` (page time), then says whether
    // the composer is still open: it has not told the program it closed.
    const openAt = async (until) => {
      const left = until - (await now());
      if (left > 0) await page.clock.runFor(Math.ceil(left));
      return (await closedAt()) === null;
    };
    // The clock goes on one check at a time until the composer closes.
    const closed = async () => {
      for (let i = 0; i < 40 && (await closedAt()) === null; i++) await page.clock.runFor(450);
      expect(await closedAt()).not.toBe(null);
      await expect.poll(() => field.count()).toBe(0);
      return closedAt();
    };

    // Nothing happens: it closes once 3.5 s have passed (checked every 450 ms), not at 12 s.
    let opened = await openIt();
    expect(await openAt(opened + 3000)).toBe(true);
    let shut = await closed();
    expect(shut - opened).toBeGreaterThanOrEqual(3500);
    expect(shut - opened).toBeLessThan(8000);

    // Keys pressed for 5 s hold it open; it closes 3.5 s after the last.
    opened = await openIt();
    let last = opened;
    // (each key's time is read before it is pressed: the page hears it no earlier)
    while (last - opened < 5000) {
      last = await now();
      await page.keyboard.press('ArrowDown');
      await page.clock.runFor(700);
    }
    expect(await closedAt()).toBe(null);
    expect(await openAt(last + 3000)).toBe(true);
    shut = await closed();
    expect(shut - last).toBeGreaterThanOrEqual(3500);

    // Text in the field holds it open as long as it is there.
    opened = await openIt();
    await field.fill('Where did');
    await field.evaluate((el) => el.blur());
    await page.clock.runFor(5000);
    expect(await closedAt()).toBe(null);
    const cleared = await now();
    await field.fill('');
    await field.evaluate((el) => el.blur());
    expect(await openAt(cleared + 3000)).toBe(true);
    shut = await closed();
    expect(shut - cleared).toBeGreaterThanOrEqual(3500);
    expect(problems).toEqual([]);
    await page.close();
  }, 60000);

  it('shows dictation bars that follow the voice, the transcribing wave, the failure dot and a paused capture', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    expect(await glyph(page)).toBe(null);
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);
    await emit('tarnwick:transcription-start', { session_id: 'S', destination: 'field' });
    await expect.poll(() => glyph(page)).toBe('dictation');
    // The drop grows to its active size for the glyph.
    await settled(page, [{ x: 479, y: 0, w: 74, h: 32 }]);
    const heights = () => page.evaluate(() => [...document.querySelectorAll('[data-glyph=dictation] i')].map((i) => i.getBoundingClientRect().height));
    const quiet = await heights();
    expect(quiet).toHaveLength(4);
    await emit('tarnwick:transcription-level', { session_id: 'S', level: 0.6 });
    await expect.poll(async () => Math.min(...(await heights()))).toBeGreaterThan(Math.max(...quiet));
    await emit('tarnwick:transcription-stop', { session_id: 'S' });
    await emit('tarnwick:transcription-processing', { session_id: 'S', timeout_ms: 8000 });
    await expect.poll(() => glyph(page)).toBe('transcribing');
    await emit('tarnwick:transcription-done', { session_id: 'S', status: 'failed' });
    await expect.poll(() => glyph(page)).toBe('error');
    // The failure flashes for a moment and goes; a paused capture shows its two bars.
    await expect.poll(() => glyph(page), { timeout: 5000 }).toBe(null);
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await emit('tarnwick:capture-paused', true);
    await expect.poll(() => glyph(page)).toBe('paused');
    await emit('tarnwick:capture-paused', false);
    await expect.poll(() => glyph(page)).toBe(null);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('opening, the panel rides with the growing drop, from smaller than its size to its place', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await page.evaluate(() => (window.__bubbles = []));
    await page.mouse.click(500, 15);
    await expect.poll(() => page.getByLabel('Message Tarnwick').count()).toBe(1);
    // At its place the panel is drawn as laid out.
    await expect.poll(() => page.getByTestId('panel').evaluate((el) => el.style.transform)).toBe('');
    const seen = await page.evaluate(() => window.__bubbles.filter((s) => typeof s.panel === 'string' && s.panel).map((s) => s.panel));
    const scales = seen.map((t) => Number(/scale\(([\d.]+)\)/.exec(t)?.[1]));
    expect(scales.length).toBeGreaterThan(0);
    expect(Math.min(...scales)).toBeGreaterThanOrEqual(0.86);
    expect(Math.min(...scales)).toBeLessThan(0.95);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('its rows come in on the spring curve, a reply grows clear of the row before it; closing, the panel shrinks to 0.6, fades and blurs away and then nothing animates', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, daemon: {} });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    // Every entry animation a stack row is given, by its role.
    await watchRowEntries(page);
    await page.evaluate(() => {
      // Every scale a landing reply is drawn at, and its room to the row before.
      window.__growth = [];
      new MutationObserver((list) => {
        for (const m of list) {
          const el = m.target;
          if (!(el instanceof HTMLElement) || !el.classList.contains('bubble') || el.dataset.role !== 'assistant' || !el.style.scale) continue;
          // Growing down from the drop at the top, the stack lists its
          // newest row first: the row before the reply is below it.
          const prev = el.nextElementSibling;
          window.__growth.push({ scale: Number(el.style.scale), opacity: Number(el.style.opacity), origin: el.style.transformOrigin,
            gap: prev ? prev.getBoundingClientRect().top - el.getBoundingClientRect().bottom : null });
        }
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ['style'] });
    });
    await page.mouse.click(500, 15);
    const composer = page.getByLabel('Message Tarnwick');
    await expect.poll(() => composer.count()).toBe(1);
    // A question of several lines, which comes in from further away than a
    // short answer is tall.
    await composer.fill('What is on today? Anything with the dentist, the school run, or the plumber who was meant to call back on Tuesday?');
    // The answer comes at once, while the question is still on its way in.
    const answered = page.evaluate(async () => {
      while (!window.__daemon.sends?.length) await new Promise((r) => setTimeout(r, 0));
      window.__daemon.stream(0, [{ type: 'token', text: 'A quiet day.' }, { type: 'done' }], true);
    });
    await composer.press('Enter');
    await answered;
    await expect.poll(() => page.locator('.stack .bubble').count()).toBe(2);
    const rows = await page.evaluate(() => window.__rows);
    const user = rows.find((r) => r.role === 'user');
    // The user's row comes in from the drop above it.
    expect(user).toMatchObject({ name: 'aq-row-in', running: 'aq-row-in', easing: expect.stringMatching(/^linear\(/), delay: '0ms' });
    expect(-parseFloat(user.dy)).toBeGreaterThanOrEqual(12);
    await expect.poll(() => page.evaluate(() => document.getAnimations().length)).toBe(0);
    // The reply grew from nothing at its corner nearest the drop, its
    // opacity twice its scale, and never came within 6 px of the question
    // (itself still coming in from the drop as the reply started).
    const growth = await page.evaluate(() => window.__growth);
    expect(growth.length).toBeGreaterThan(3);
    expect(growth[0].scale).toBeLessThan(0.5);
    expect(Math.max(...growth.map((g) => g.scale))).toBeGreaterThan(0.9);
    for (const g of growth) {
      expect(g.opacity).toBeCloseTo(Math.min(1, 2 * g.scale), 2);
      expect(g.origin).toBe('left top');
      if (g.scale > 0) expect(g.gap).toBeGreaterThanOrEqual(5.5);
    }
    // It was held back while the question still reached past it.
    expect(growth.some((g) => g.scale === 0 && g.gap < 6)).toBe(true);
    // Done, it is drawn as it is.
    expect(await page.locator('.stack .bubble.assistant').evaluate((el) => [el.style.scale, el.style.opacity])).toEqual(['', '']);

    await composer.press('Escape');
    const panel = page.getByTestId('panel');
    const end = await panel.evaluate((el) => {
      const a = el.getAnimations().find((x) => x.animationName === 'aq-panel-leave');
      const k = a?.effect.getKeyframes().at(-1);
      return k && { scale: k.scale, opacity: k.opacity, filter: k.filter, ms: a.effect.getTiming().duration, inert: el.inert };
    });
    expect(end).toEqual({ scale: '0.6', opacity: '0', filter: 'blur(6px)', ms: 220, inert: true });
    // The stack hangs outside the panel, so the panel's short leave does not
    // cut its sink short: its rows sink up into the drop, the newest first.
    expect(await page.locator('[data-testid=panel] .bubble').count()).toBe(0);
    const sink = await page.evaluate(() =>
      [...document.querySelectorAll('[data-testid=stack] .bubble')].map((el) => ({ role: el.dataset.role, name: el.style.animationName, delay: el.style.animationDelay, up: parseFloat(el.style.getPropertyValue('--aq-dy')) <= -12 })));
    expect(sink).toEqual([{ role: 'assistant', name: 'aq-row-sink', delay: '0ms', up: true }, { role: 'user', name: 'aq-row-sink', delay: '32ms', up: true }]);
    await expect.poll(() => panel.count()).toBe(0);
    await expect.poll(() => page.getByTestId('stack').count()).toBe(0);
    // Gone, it leaves nothing running behind it.
    expect(await page.evaluate(() => document.getAnimations().length)).toBe(0);

    // Opened again, the rows already there come back as restored ones.
    await page.evaluate(() => (window.__rows = []));
    await page.mouse.click(500, 15);
    await expect.poll(() => page.evaluate(() => window.__rows.length)).toBe(2);
    const back = await page.evaluate(() => window.__rows);
    expect(Object.fromEntries(back.map((r) => [r.role, [r.name, r.delay]]))).toEqual({ user: ['aq-row-in', '0ms'], assistant: ['aq-row-in', '36ms'] });
    expect(back.every((r) => parseFloat(r.dy) < -12)).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('its answer bubbles and notes read over a white window as over a dark one', async () => {
    const { page, problems, composer } = await openComposer(b, { daemon: {} });
    await composer.fill('What is on today?');
    await composer.press('Enter');
    await expect.poll(() => page.evaluate(() => window.__daemon.sends?.length ?? 0)).toBe(1);
    await page.evaluate(() => window.__daemon.stream(0, [{ type: 'token', text: 'A quiet day.' }, { type: 'done' }], true));
    await expect.poll(() => page.locator('.stack .bubble.assistant').count()).toBe(1);
    await calm(page);
    // The text's contrast against the bubble laid over each window colour
    // (WCAG's ratio; 4.5 is the floor for body text).
    const contrasts = (selector) =>
      page.evaluate((sel) => {
        const el = document.querySelector(sel);
        const rgba = (v) => v.match(/[\d.]+/g).map(Number);
        const [br, bg, bb, ba = 1] = rgba(getComputedStyle(el).backgroundColor);
        const [tr, tg, tb] = rgba(getComputedStyle(el).color);
        const lum = ([r, g, b]) => {
          const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        return [[255, 255, 255], [24, 24, 24]].map((under) => {
          const over = [br, bg, bb].map((c, i) => c * ba + under[i] * (1 - ba));
          const [hi, lo] = [lum([tr, tg, tb]), lum(over)].sort((x, y) => y - x);
          return (hi + 0.05) / (lo + 0.05);
        });
      }, selector);
    for (const c of await contrasts('.stack .bubble.assistant')) expect(c).toBeGreaterThanOrEqual(4.5);
    await composer.press('Escape');
    await expect.poll(() => page.getByTestId('panel').count()).toBe(0);
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:message', { id: 'n', text: 'Standup in 5 minutes', source: 'meeting_prep' }));
    await expect.poll(() => page.getByTestId('note').count()).toBe(1);
    for (const c of await contrasts('[data-testid=note] .beat')) expect(c).toBeGreaterThanOrEqual(4.5);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('closed after a reply under a pointer that stayed where it was, it rests at its own size; moved on it, its quick buttons show', async () => {
    const { page, problems, composer } = await openComposer(b, { daemon: {} });
    await composer.fill('What is on today?');
    await composer.press('Enter');
    await expect.poll(() => page.evaluate(() => window.__daemon.sends?.length ?? 0)).toBe(1);
    await page.evaluate(() => window.__daemon.stream(0, [{ type: 'token', text: 'A quiet day.' }, { type: 'done' }], true));
    await expect.poll(() => page.locator('.stack .bubble').count()).toBe(2);
    // Every state the drop takes once the composer has closed.
    await page.evaluate(() => {
      window.__states = [];
      new MutationObserver(() => window.__states.push(document.querySelector('[data-testid=drop]')?.getAttribute('data-state'))).observe(document, {
        subtree: true,
        attributes: true,
        attributeFilter: ['data-state']
      });
      window.__closedAt = performance.now();
    });
    await composer.press('Escape');
    await expect.poll(() => page.getByTestId('panel').count()).toBe(0);
    // Long past the quick buttons' delay, the drop under the unmoved pointer
    // is still at rest: the pointer's last place is no hover.
    await expect.poll(() => page.evaluate(() => performance.now() - window.__closedAt > 1500 && document.getAnimations().length === 0), { timeout: 10000 }).toBe(true);
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    expect(await page.evaluate(() => window.__states)).not.toContain('menu');
    expect(await page.getByRole('button', { name: 'Open the Dashboard' }).count()).toBe(0);
    // A pointer that moves on the drop is a hover again.
    await page.mouse.move(503, 14, { steps: 2 });
    await expect.poll(() => page.getByRole('button', { name: 'Open the Dashboard' }).count()).toBe(1);
    await settled(page, [{ x: 479, y: 0, w: 96, h: 32 }]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a reply that uses tools shows the running tool in its pending row, then its steps above its text, which open on a click', async () => {
    const { page, problems, composer } = await openComposer(b, { daemon: {} });
    await composer.fill('When is the dentist?');
    await composer.press('Enter');
    await expect.poll(() => page.evaluate(() => window.__daemon.sends?.length ?? 0)).toBe(1);
    const stream = (events) => page.evaluate((e) => window.__daemon.stream(0, e), events);
    await stream([{ type: 'tool_start', id: 't1', name: 'search_memory' }]);
    // The pending row names the tool at work; the reply itself is withheld.
    const working = page.getByTestId('working');
    await expect.poll(() => working.getAttribute('aria-label')).toBe('Searching memories');
    await stream([{ type: 'tool_end', id: 't1', ok: true }, { type: 'tool_start', id: 't2', name: 'search_memory' }, { type: 'tool_end', id: 't2', ok: true },
      { type: 'tool_start', id: 't3', name: 'web_search' }]);
    await expect.poll(() => working.getAttribute('aria-label')).toBe('Searching the web');
    expect(await page.locator('.stack .bubble').count()).toBe(2);
    await stream([{ type: 'tool_end', id: 't3', ok: false }, { type: 'token', text: '**Friday** at 9, see [the mail](https://mail.example/1).' }]);
    await page.evaluate(() => window.__daemon.stream(0, [{ type: 'done' }], true));

    const reply = page.locator('.stack .bubble.assistant');
    await expect.poll(() => reply.count()).toBe(1);
    await expect.poll(() => working.count()).toBe(0);
    // Steps first, then the Markdown text (and the copy button's column beside it).
    const head = reply.getByRole('button', { name: 'Searched memories ×2 · Searched the web' });
    expect(await head.getAttribute('aria-expanded')).toBe('false');
    expect(await reply.locator('.md strong').textContent()).toBe('Friday');
    expect(await reply.evaluate((el) => [...el.children].map((c) => c.dataset.testid ?? c.className.split(' ')[0]))).toEqual(['tool-steps', 'md', 'copy-col']);
    await head.click();
    expect(await head.getAttribute('aria-expanded')).toBe('true');
    const lines = reply.locator('[data-testid=tool-steps] li');
    await expect.poll(() => lines.allTextContents()).toEqual(['Searched memories ×2', 'Searched the web (failed)']);
    expect(await lines.nth(1).evaluate((el) => getComputedStyle(el).color)).toBe('rgb(255, 69, 58)');
    // A web link goes to the browser, not into the page.
    await reply.getByRole('link', { name: 'the mail' }).click();
    await expect.poll(async () => (await calls(page, 'plugin:opener|open_url')).map((c) => c.args.url)).toEqual(['https://mail.example/1']);
    expect(page.url()).toContain('/aquarium');
    // Once everything has arrived nothing animates any more.
    await expect.poll(() => page.evaluate(() => document.getAnimations().length)).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a reply begins as one thinking bubble, and its first words fill that same bubble; a reply that says nothing leaves no bubble', async () => {
    const { page, problems, composer } = await openComposer(b, { daemon: {} });
    await composer.fill('What is on today?');
    await composer.press('Enter');
    await expect.poll(() => page.evaluate(() => window.__daemon.sends?.length ?? 0)).toBe(1);
    // Each row by its place in the stack: who, its key, its bubble's id, whether it is the pending one, what it shows.
    const rows = () =>
      page.locator('.stack .bubble').evaluateAll((els) =>
        els
          .sort((x, y) => Number(x.dataset.position) - Number(y.dataset.position))
          .map((el) => [el.dataset.role, el.dataset.key, el.dataset.bubble ?? null, el.classList.contains('pending'), !!el.querySelector('[data-testid=working]'), (el.querySelector('.md')?.textContent ?? '').trim()])
      );
    await expect.poll(async () => (await rows()).map((r) => [r[0], r[1], r[3], r[4], r[5]])).toEqual([
      ['user', '0:0', false, false, 'What is on today?'],
      ['assistant', '0:1:pending', true, true, '']
    ]);
    const [asked, thinking] = (await rows()).map((r) => r[2]);
    expect([typeof thinking, thinking === asked]).toEqual(['string', false]);
    await page.evaluate(() => window.__daemon.stream(0, [{ type: 'token', text: 'A quiet ' }]));
    await expect.poll(rows).toEqual([
      ['user', '0:0', asked, false, false, 'What is on today?'],
      ['assistant', '0:1', thinking, false, false, 'A quiet']
    ]);
    await page.evaluate(() => window.__daemon.stream(0, [{ type: 'token', text: 'day.' }, { type: 'done' }], true));
    await expect.poll(rows).toEqual([
      ['user', '0:0', asked, false, false, 'What is on today?'],
      ['assistant', '0:1', thinking, false, false, 'A quiet day.']
    ]);
    await composer.fill('And tomorrow?');
    await composer.press('Enter');
    await expect.poll(() => page.evaluate(() => window.__daemon.sends?.length ?? 0)).toBe(2);
    await expect.poll(async () => (await rows()).at(-1).filter((_, k) => k !== 2)).toEqual(['assistant', '0:3:pending', true, true, '']);
    await page.evaluate(() => window.__daemon.stream(1, [{ type: 'done' }], true));
    await expect.poll(async () => (await rows()).map((r) => [r[0], r[1], r[5]])).toEqual([
      ['user', '0:0', 'What is on today?'],
      ['assistant', '0:1', 'A quiet day.'],
      ['user', '0:2', 'And tomorrow?']
    ]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a reply to a note shows the thread up to its last question as history rows, oldest ranked highest, and the beats from the drop', async () => {
    const now = Date.now();
    const text = ['Is the dentist moving?', 'Not that I know.', 'Tell me if it does', 'Sure.'];
    const thread = { id: 'T1', threadId: 'companion-1', title: 'Dentist', createdAt: now - 60000, updatedAt: now - 60000,
      messages: text.map((content, i) => ({ role: i % 2 ? 'assistant' : 'user', content })) };
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, daemon: { history: { T1: JSON.stringify(thread) } } });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await watchRowEntries(page);
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:message', { text: 'Your dentist moved to Friday|||Want a reminder?', thread: 'T1' }));
    await page.getByTestId('note').getByRole('button', { name: 'Reply' }).click();
    // Growing down from the drop, the stack shows its newest row first.
    await expect.poll(async () => (await page.locator('.stack .bubble').allTextContents()).map((t) => t.trim()).reverse()).toEqual([text[0], text[1], text[2], 'Your dentist moved to Friday', 'Want a reminder?']);
    const rows = Object.fromEntries((await page.evaluate(() => window.__rows)).map((r) => [r.text, r]));
    // History rows slide 6 px and fade in, the newest first.
    expect(text.slice(0, 3).map((t) => [rows[t].delay, rows[t].dy, rows[t].o])).toEqual([['72ms', '-6px', '0'], ['36ms', '-6px', '0'], ['0ms', '-6px', '0']]);
    // The beats come from the drop together, by the furthest one's distance.
    const [first, second] = [rows['Your dentist moved to Friday'], rows['Want a reminder?']];
    expect(first.dy).toBe(second.dy);
    expect(parseFloat(first.dy)).toBeLessThan(-12);
    expect([first.o, second.o]).toEqual(['0.4', '0.4']);
    // The whole thread is kept, the reply after it.
    await expect
      .poll(async () => JSON.parse((await page.evaluate(() => window.__daemon.history.T1))).messages.map((m) => m.content))
      .toEqual([...text, 'Your dentist moved to Friday', 'Want a reminder?']);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('its stack hangs off the drop: up from a drop at the bottom, down from one at the top, newest row nearest, and only its rows take the mouse', async () => {
    for (const { dock, rest, up } of [
      { dock: { kind: 'edge', side: 'bottom', at: 500 }, rest: [{ x: 479, y: 688, w: 42, h: 32 }], up: true },
      { dock: undefined, rest: [{ x: 479, y: 0, w: 42, h: 32 }], up: false }
    ]) {
      const now = Date.now();
      const thread = { id: 'T3', threadId: 'companion-3', title: 'Dentist', createdAt: now - 60000, updatedAt: now - 60000,
        messages: [{ role: 'user', content: 'When is the dentist?' }, { role: 'assistant', content: 'Friday at nine.' }, { role: 'user', content: 'Remind me' }] };
      const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, dock, daemon: { history: { T3: JSON.stringify(thread) } } });
      await settled(page, rest);
      await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:message', { text: 'Set for Thursday evening.', thread: 'T3' }));
      await page.getByTestId('note').getByRole('button', { name: 'Reply' }).click();
      await expect.poll(() => page.locator('.stack .bubble').count()).toBe(4);
      await expect.poll(() => page.evaluate(() => document.getAnimations().length)).toBe(0);
      // Measured once the drop and its stack stand still over two frames: on
      // a busy machine a row's or the panel's move can begin after the poll
      // above saw no animation.
      const measure = () =>
        page.evaluate(async () => {
          const r = (el) => {
            const b = el.getBoundingClientRect();
            return { x: b.left, y: b.top, w: b.width, h: b.height, text: el.textContent.trim() };
          };
          const take = () => ({
            panel: r(document.querySelector('[data-testid=panel]')),
            box: r(document.querySelector('[data-testid=stack]')),
            grows: document.querySelector('[data-testid=stack]').dataset.grows,
            rows: [...document.querySelectorAll('.stack .bubble')].map(r).sort((a, b) => a.y - b.y)
          });
          const before = JSON.stringify(take());
          await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
          const after = take();
          return { ...after, still: before === JSON.stringify(after) && document.getAnimations().length === 0 };
        });
      let geo;
      await expect.poll(async () => (geo = await measure()).still).toBe(true);
      const { panel, box, rows } = geo;
      // The open drop is the panel and 6 px around it; the stack's column is
      // 18 px wider on each side, and it starts at the drop's edge.
      expect(geo.grows).toBe(up ? 'up' : 'down');
      expect(box.x).toBeCloseTo(panel.x - 6 - 18, 1);
      expect(box.w).toBeCloseTo(panel.w + 12 + 36, 1);
      if (up) expect(box.y + box.h).toBeCloseTo(panel.y - 6, 0);
      else expect(box.y).toBeCloseTo(panel.y + panel.h + 6, 0);
      // The newest row is nearest the drop; rows 6 px apart, 18 px free at
      // the far end and 10 px at the near one, 28 px in from the sides.
      const texts = rows.map((row) => row.text);
      const order = ['When is the dentist?', 'Friday at nine.', 'Remind me', 'Set for Thursday evening.'];
      expect(texts).toEqual(up ? order : order.reverse());
      for (let i = 1; i < rows.length; i++) expect(rows[i].y - (rows[i - 1].y + rows[i - 1].h)).toBeCloseTo(6, 1);
      expect(rows[0].y - box.y).toBeCloseTo(up ? 18 : 10, 1);
      expect(box.y + box.h - (rows.at(-1).y + rows.at(-1).h)).toBeCloseTo(up ? 10 : 18, 1);
      for (const row of rows) {
        expect(row.x).toBeGreaterThanOrEqual(box.x + 28 - 0.01);
        expect(row.x + row.w).toBeLessThanOrEqual(box.x + box.w - 28 + 0.01);
      }
      // Each row takes the mouse; the gaps between them and the stack's
      // sides let it through to the window below.
      const inside = (hits, x, y) => hits.some((h) => x >= h.x && x <= h.x + h.w && y >= h.y && y <= h.y + h.h);
      await expect
        .poll(async () => {
          const hits = await lastHit(page);
          return rows.map((row) => inside(hits, row.x + row.w / 2, row.y + row.h / 2));
        })
        .toEqual([true, true, true, true]);
      const hits = await lastHit(page);
      for (let i = 1; i < rows.length; i++) expect(inside(hits, rows[i].x + 4, rows[i].y - 3)).toBe(false);
      expect(inside(hits, box.x + 14, rows[1].y + rows[1].h / 2)).toBe(false);
      // A program that draws no glass behind the bubbles is sent none.
      expect(await calls(page, 'aquarium_glass')).toEqual([]);
      // The copy button beside a bubble takes it too.
      const copy = await page.locator('.stack .bubble.assistant .copy-col').first().boundingBox();
      expect(inside(hits, copy.x + copy.width / 2, copy.y + copy.height - 11)).toBe(true);
      // Closed, the stack sinks into the drop and goes; then only the drop takes the mouse.
      await page.getByLabel('Message Tarnwick').press('Escape');
      await expect.poll(() => page.getByTestId('stack').count()).toBe(0);
      await settled(page, rest);
      expect(problems).toEqual([]);
      await page.close();
    }
  });

  it('its handle shows over the stack and resizes it to the pointer, no further than 85 % past the screen, and the share is saved and read back', async () => {
    const now = Date.now();
    const long = (i) => `Message ${i}: ` + 'a few words that make this row wrap over several lines of the stack. '.repeat(3);
    const thread = { id: 'T4', threadId: 'companion-4', title: 'Long', createdAt: now - 60000, updatedAt: now - 60000,
      messages: Array.from({ length: 7 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: long(i) })) };
    // Saved with half the screen's height for the stack.
    const dock = { kind: 'edge', side: 'bottom', at: 500, stackShare: 0.5 };
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, dock, daemon: { history: { T4: JSON.stringify(thread) } } });
    await settled(page, [{ x: 479, y: 688, w: 42, h: 32 }]);
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:message', { text: 'One more beat', thread: 'T4' }));
    await page.getByTestId('note').getByRole('button', { name: 'Reply' }).click();
    const stack = page.getByTestId('stack');
    await expect.poll(() => page.locator('.stack .bubble').count()).toBe(8);
    await expect.poll(() => page.evaluate(() => document.getAnimations().length)).toBe(0);
    const boxOf = () => stack.evaluate((el) => { const r = el.getBoundingClientRect(); return { y: r.top, h: r.height, bottom: r.bottom }; });
    // 360 of the 720 px, and its ends.
    expect((await boxOf()).h).toBeCloseTo(388, 1);
    const handle = page.getByTestId('stack-handle');
    const opacity = () => handle.evaluate((el) => getComputedStyle(el).opacity);
    // The pointer that pressed Reply goes away from the stack.
    await page.mouse.move(5, 5);
    await expect.poll(opacity).toBe('0');
    // 48 × 14 in the middle of the stack's far end; it takes the mouse there.
    const box = await stack.boundingBox();
    const h = await handle.boundingBox();
    expect([h.width, h.height]).toEqual([48, 14]);
    expect(h.x + 24).toBeCloseTo(box.x + box.width / 2, 1);
    expect(h.y - box.y).toBeCloseTo(2, 1);
    await expect.poll(async () => (await lastHit(page)).some((r) => r.x <= h.x && r.y <= h.y && r.x + r.w >= h.x + h.width && r.y + r.h >= h.y + h.height)).toBe(true);
    // The pointer over the stack shows it.
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await expect.poll(opacity).toBe('1');

    // Dragged to y = 300: the stack reaches up to the pointer.
    const near = (await boxOf()).bottom;
    await page.mouse.move(h.x + 24, h.y + 7);
    await page.mouse.down();
    await page.mouse.move(h.x + 24, 300, { steps: 4 });
    await expect.poll(async () => Math.round((await boxOf()).y)).toBe(300);
    expect((await boxOf()).bottom).toBeCloseTo(near, 1);
    // Past the screen's top it stops at 85 % of the screen (612 px and its ends).
    await page.mouse.move(h.x + 24, -200, { steps: 4 });
    await expect.poll(async () => Math.round((await boxOf()).h)).toBe(640);
    expect(await opacity()).toBe('1');
    await page.mouse.up();
    // Released, the dock is saved with the share.
    await expect.poll(async () => (await calls(page, 'aquarium_dock_set')).at(-1)?.args.dock).toMatchObject({ kind: 'edge', side: 'bottom', at: 500, stackShare: 0.85 });
    expect(await calls(page, 'aquarium_set_capture')).toEqual(expect.arrayContaining([expect.objectContaining({ args: { on: true } }), expect.objectContaining({ args: { on: false } })]));
    expect((await calls(page, 'aquarium_set_capture')).at(-1).args).toEqual({ on: false });
    // Any later save keeps it (here hiding the drop from the dashboard).
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:aquarium-hide', true));
    await expect.poll(async () => (await calls(page, 'aquarium_dock_set')).at(-1)?.args.dock).toMatchObject({ hidden: true, stackShare: 0.85 });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('where the program draws glass behind the bubbles, each frame of a moving stack lists its glass elements as drawn, nothing while it stands still', async () => {
    const { page, problems, composer } = await openComposer(b, { daemon: {}, glassBubbles: true });
    const glass = async () => (await calls(page, 'aquarium_glass')).map((c) => c.args.items);
    // The empty conversation's two starters are glass, at 13 px corners.
    // (A list is sent again only when a rectangle or the opacity changed, so
    // the last one may be of a frame a hair short of the end.)
    await expect.poll(async () => (await glass()).at(-1)?.map((g) => [g.id, Math.round(g.r), g.lens])).toEqual([['suggestion-0', 13, false], ['suggestion-1', 13, false]]);
    await composer.fill('What is on today?');
    await composer.press('Enter');
    await expect.poll(() => page.evaluate(() => window.__daemon.sends?.length ?? 0)).toBe(1);
    // The pending row (13 px) while the reply is on its way; the user's own bubble is no glass.
    await expect.poll(async () => (await glass()).at(-1)?.map((g) => [g.id, Math.round(g.r)])).toEqual([['pending', 13]]);
    const before = (await glass()).length;
    await page.evaluate(() => window.__daemon.stream(0, [{ type: 'token', text: 'A quiet day: the dentist at nine and nothing after.' }, { type: 'done' }], true));
    await calm(page);
    await expect.poll(async () => (await glass()).at(-1)?.length).toBe(1);
    const lists = (await glass()).slice(before);
    // The reply grew in from nothing: listed frame by frame at its drawn
    // scale (its corners with it) and opacity, up to its place.
    const reply = lists.map((l) => l.find((g) => g.id.startsWith('bubble-'))).filter(Boolean);
    expect(reply.length).toBeGreaterThan(3);
    expect(reply.some((g) => g.r < 10 && g.alpha < 1)).toBe(true);
    const last = reply.at(-1);
    const drawn = await page.locator('.stack .bubble.assistant').boundingBox();
    expect(last).toMatchObject({ alpha: 1, lens: false });
    expect(last.r).toBeCloseTo(19, 0);
    for (const k of ['x', 'y', 'w', 'h']) expect(last[k]).toBeCloseTo({ x: drawn.x, y: drawn.y, w: drawn.width, h: drawn.height }[k], 0);
    // Drawn over the program's glass, the bubble keeps only its rim; the user's stays orange.
    const look = (sel) => page.locator(sel).evaluate((el) => { const c = getComputedStyle(el); return [c.backgroundColor, c.backdropFilter, c.borderTopLeftRadius]; });
    expect(await look('.stack .bubble.assistant')).toEqual(['rgba(0, 0, 0, 0)', 'none', '19px']);
    expect((await look('.stack .bubble.user'))[0]).not.toBe('rgba(0, 0, 0, 0)');
    // Standing still, nothing more is sent.
    const still = (await glass()).length;
    await page.waitForTimeout(400);
    expect((await glass()).length).toBe(still);
    // Closed, the reply sinks (fading as it goes) and then there is no glass.
    await composer.press('Escape');
    await expect.poll(async () => (await glass()).at(-1)).toEqual([]);
    const sunk = (await glass()).slice(still).flat();
    expect(sunk.some((g) => g.alpha < 1 && g.alpha > 0)).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('once its rows have moved over the see-through page and stopped, the page asks for a fresh surface, so that no earlier frame of them stays', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, daemon: {} });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await page.mouse.click(500, 15);
    await expect.poll(() => page.getByLabel('Message Tarnwick').count()).toBe(1);
    const renewals = () => page.evaluate(() => window.__renewals);
    // The opened drop has come to rest (and been given its fresh surface).
    await expect.poll(renewals).toBeGreaterThan(0);
    await calm(page);
    let was = -1;
    await expect.poll(async () => { const n = await renewals(); const same = n === was; was = n; return same; }, { intervals: [400] }).toBe(true);
    // The drop stays as it is while a question and its answer come in.
    await ask(page, 'What is on today?', 'A quiet day.');
    await expect.poll(() => page.locator('.stack .bubble').count()).toBe(2);
    await calm(page);
    await expect.poll(renewals).toBeGreaterThan(was);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a long stack keeps to its newest row until scrolled away, its rows keep to lanes, the oldest leaves when a ninth comes, and New chat sinks them all', async () => {
    const now = Date.now();
    const long = (i) => `Message ${i}: ` + 'a few words that make this row wrap over several lines of the stack. '.repeat(2);
    const thread = { id: 'T2', threadId: 'companion-2', title: 'Long', createdAt: now - 60000, updatedAt: now - 60000,
      messages: Array.from({ length: 7 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: long(i) })) };
    // At the bottom edge, so the stack grows up from the drop.
    const dock = { kind: 'edge', side: 'bottom', at: 500 };
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, dock, daemon: { history: { T2: JSON.stringify(thread) } } });
    await settled(page, [{ x: 479, y: 688, w: 42, h: 32 }]);
    // Every lane move: the row it moved and how far.
    await page.evaluate(() => {
      window.__lanes = [];
      const animate = Element.prototype.animate;
      Element.prototype.animate = function (frames, options) {
        if (options?.composite === 'add') window.__lanes.push({ text: this.textContent.trim().slice(0, 9), from: frames[0].translate });
        return animate.call(this, frames, options);
      };
    });
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:message', { text: 'One beat|||Two beats', thread: 'T2' }));
    await page.getByTestId('note').getByRole('button', { name: 'Reply' }).click();
    const stack = page.locator('.stack');
    const bubbles = page.locator('.stack .bubble');
    await expect.poll(() => bubbles.count()).toBe(8);
    const away = () => stack.evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop);
    // Taller than its share of the screen, it scrolls to its newest row and
    // fades out at its far end.
    // A third of the screen's 720 px, and its 28 px of ends.
    expect(await stack.evaluate((el) => el.clientHeight)).toBe(268);
    await expect.poll(away).toBeLessThan(1);
    await expect.poll(() => stack.evaluate((el) => el.classList.contains('far'))).toBe(true);
    await expect.poll(() => page.evaluate(() => document.getAnimations().length)).toBe(0);

    // Scrolled up by the user, it stays there and offers the way back.
    const box = await stack.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -120);
    await expect.poll(away).toBeGreaterThan(24);
    const jump = page.getByRole('button', { name: 'Jump to the latest message' });
    await expect.poll(() => jump.count()).toBe(1);
    await jump.click();
    await expect.poll(away).toBeLessThan(1);
    await expect.poll(() => jump.count()).toBe(0);

    // A ninth row: the oldest leaves (fading, drifting away from the drop,
    // shrinking and blurring) and the others move up along their lanes.
    const oldest = bubbles.first();
    await oldest.evaluate((el) => (el.dataset.oldest = '1'));
    await page.evaluate(() => (window.__lanes = []));
    const composer = page.getByLabel('Message Tarnwick');
    await composer.fill('And one more question');
    await composer.press('Enter');
    const exit = await page.waitForFunction(() => {
      const el = document.querySelector('[data-oldest]');
      const a = el?.getAnimations().find((x) => x.effect.getKeyframes().length > 2);
      if (!a) return null;
      const k = a.effect.getKeyframes();
      const end = k.at(-1);
      return { ms: a.effect.getTiming().duration, opacity: end.opacity, translate: end.translate, scale: end.scale, filter: end.filter };
    }, null, { timeout: 10000 });
    expect(await exit.jsonValue()).toEqual({ ms: 520, opacity: '0', translate: '0px -10px', scale: '0.95', filter: 'blur(12px)' });
    await expect.poll(() => page.locator('[data-oldest]').count()).toBe(0);
    await expect.poll(async () => (await page.locator('.stack .bubble.user').last().textContent()).trim()).toBe('And one more question');
    await expect.poll(away).toBeLessThan(1);
    const lanes = await page.evaluate(() => window.__lanes);
    expect(lanes.some((l) => l.text === 'Two beats' && parseFloat(l.from.split(' ')[1]) > 0)).toBe(true);

    // The reply done, New chat sinks every row towards the drop, newest
    // first, then the stack is empty and the composer stays.
    await page.evaluate(() => window.__daemon.stream(0, [{ type: 'token', text: 'Done.' }, { type: 'done' }], true));
    await expect.poll(async () => (await page.locator('.stack .bubble.assistant').last().textContent()).trim()).toBe('Done.');
    await page.getByRole('button', { name: 'New chat' }).click();
    const sink = await page.evaluate(() => [...document.querySelectorAll('.stack .bubble')].map((el) => [el.style.animationName, el.style.animationDelay]));
    expect(sink.length).toBe(8);
    expect(sink.map((r) => r[0])).toEqual(Array(8).fill('aq-row-sink'));
    expect(sink.map((r) => r[1])).toEqual([224, 192, 160, 128, 96, 64, 32, 0].map((d) => `${d}ms`));
    // What is left is the empty conversation's row of starters.
    await expect.poll(() => page.locator('.stack .bubble:not(:has(.chips))').count()).toBe(0);
    expect(await page.locator('.stack .chip').allTextContents()).toEqual(['Catch me up', 'Find loose ends']);
    expect(await composer.count()).toBe(1);
    expect(await events(page, 'companion_new_chat')).toEqual([expect.objectContaining({ source: 'manual', prev_message_count: 11 })]);
    await expect.poll(() => page.evaluate(() => document.getAnimations().length)).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('closed while its reply is written the stack parks: opened again it rises back; a reply that ends while parked comes back as a note', async () => {
    const { page, problems, composer } = await openComposer(b, { daemon: {} });
    await composer.fill('Summarise my morning');
    await composer.press('Enter');
    await expect.poll(() => page.evaluate(() => window.__daemon.sends?.length ?? 0)).toBe(1);
    await expect.poll(() => page.getByTestId('working').count()).toBe(1);
    // An outside press parks the stack with the drop: its rows sink into it
    // and it goes.
    await page.evaluate(() => window.__TARNWICK__.emit('aquarium:outside', {}));
    await expect.poll(() => page.getByTestId('panel').count()).toBe(0);
    await expect.poll(() => page.getByTestId('stack').count()).toBe(0);
    // Opened again, its rows rise from past the stack, 90 ms and then 28 ms apart.
    await watchRowEntries(page);
    await page.mouse.click(500, 15);
    await expect.poll(() => page.evaluate(() => window.__rows.length)).toBe(2);
    // (The question first, then the pending row after it.)
    expect(Object.fromEntries((await page.evaluate(() => window.__rows)).map(({ role, name, delay, o, s }) => [role, { name, delay, o, s }]))).toEqual({
      user: { name: 'aq-row-in', delay: '90ms', o: '0.4', s: '0.96' },
      assistant: { name: 'aq-row-in', delay: '118ms', o: '0.4', s: '0.96' }
    });
    // Parked again, the reply ends: it comes back as a note of two beats.
    await page.evaluate(() => window.__TARNWICK__.emit('aquarium:outside', {}));
    await expect.poll(() => page.getByTestId('panel').count()).toBe(0);
    await page.evaluate(() => window.__daemon.stream(0, [{ type: 'token', text: 'Three meetings.|||Lunch was skipped.' }, { type: 'done' }], true));
    const note = page.getByTestId('note');
    await expect.poll(async () => (await note.locator('p').allTextContents()).map((t) => t.trim())).toEqual(['Three meetings.', 'Lunch was skipped.']);
    // Its reply shows the conversation once: the question, then the beats.
    await note.getByRole('button', { name: 'Reply' }).click();
    // (Growing down, the stack shows its newest row first.)
    await expect.poll(async () => (await page.locator('.stack .bubble').allTextContents()).map((t) => t.trim()).reverse()).toEqual(['Summarise my morning', 'Three meetings.', 'Lunch was skipped.']);
    const saved = Object.values(await page.evaluate(() => window.__daemon.history)).map((b) => JSON.parse(b).messages.map((m) => m.content));
    expect(saved).toEqual([['Summarise my morning', 'Three meetings.', 'Lunch was skipped.']]);
    // A note of the user's own reply is not counted as a delivered note.
    expect(await events(page, 'nudge_card_opened')).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('closed, its bubbles leave; opened again within the half hour it brings back the thread as stored, its last 8 messages, as restored rows', async () => {
    const { page, problems, composer } = await openComposer(b, { daemon: {} });
    await composer.fill('First question');
    await composer.press('Enter');
    await expect.poll(() => page.evaluate(() => window.__daemon.sends?.length ?? 0)).toBe(1);
    await page.evaluate(() => window.__daemon.stream(0, [{ type: 'token', text: 'First answer.' }, { type: 'done' }], true));
    const texts = async () => (await page.locator('.stack .bubble').allTextContents()).map((t) => t.trim()).reverse();
    await expect.poll(texts).toEqual(['First question', 'First answer.']);
    // Saved with their ids and times.
    const stored = async () => Object.values(await page.evaluate(() => window.__daemon.history)).map((body) => JSON.parse(body));
    const [doc] = await stored();
    expect(doc.messages).toEqual([
      { id: expect.any(String), role: 'user', content: 'First question', createdAt: expect.any(Number) },
      { id: expect.any(String), role: 'assistant', content: 'First answer.', createdAt: expect.any(Number) }
    ]);
    await composer.press('Escape');
    await expect.poll(() => page.getByTestId('stack').count()).toBe(0);
    // Meanwhile the chat window went on with the thread.
    await page.evaluate((id) => {
      const d = JSON.parse(window.__daemon.history[id]);
      for (let i = 0; i < 7; i++) d.messages.push({ id: `w${i}`, role: i % 2 ? 'assistant' : 'user', content: `Window ${i}` });
      window.__daemon.history[id] = JSON.stringify(d);
    }, doc.id);
    await watchRowEntries(page);
    await page.mouse.click(500, 15);
    await expect.poll(texts).toEqual(['First answer.', ...Array.from({ length: 7 }, (_, i) => `Window ${i}`)]);
    // Each comes in from past the stack, 36 ms after the one before.
    await expect.poll(() => page.evaluate(() => window.__rows.length)).toBe(8);
    const rows = await page.evaluate(() => window.__rows.map(({ text, name, delay, o, s }) => ({ text, name, delay, o, s })));
    expect(rows.sort((x, y) => parseInt(x.delay) - parseInt(y.delay))).toEqual(
      ['First answer.', ...Array.from({ length: 7 }, (_, i) => `Window ${i}`)].map((text, i) => ({ text, name: 'aq-row-in', delay: `${36 * i}ms`, o: '1', s: '0.96' }))
    );
    // The starters stay away from an open thread.
    expect(await page.locator('.chips').count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a message sent while a reply is written waits in the composer and goes after it; an edit cancels that; Escape stops a reply', async () => {
    const { page, problems, composer } = await openComposer(b, { daemon: {} });
    await composer.fill('First question');
    await composer.press('Enter');
    await expect.poll(() => page.evaluate(() => window.__daemon.sends?.length ?? 0)).toBe(1);
    expect(await composer.getAttribute('placeholder')).toBe('Tarnwick is replying…');
    const sentTexts = () => page.evaluate(() => window.__daemon.sends.map((x) => x.messages.at(-1).content));
    // Held: the text stays, dimmed, with its note.
    await composer.fill('Second question');
    await composer.press('Enter');
    const note = page.getByText('Sends after this reply');
    await expect.poll(() => note.count()).toBe(1);
    expect(await composer.inputValue()).toBe('Second question');
    // Edited, it no longer waits; sent again, it does.
    await composer.fill('Second question, better');
    await expect.poll(() => note.count()).toBe(0);
    await composer.press('Enter');
    await expect.poll(() => note.count()).toBe(1);
    await page.evaluate(() => window.__daemon.stream(0, [{ type: 'token', text: 'One.' }, { type: 'done' }], true));
    await expect.poll(sentTexts).toEqual(['First question', 'Second question, better']);
    await expect.poll(() => composer.inputValue()).toBe('');
    await expect.poll(() => note.count()).toBe(0);
    // A hold edited afterwards is dropped when the reply ends; Escape while
    // a reply is written stops it and keeps the composer.
    await composer.fill('Third');
    await composer.press('Enter');
    await expect.poll(() => note.count()).toBe(1);
    await composer.fill('Third, edited');
    await composer.press('Escape');
    await expect.poll(async () => (await page.evaluate(() => window.__daemon.cancels ?? [])).length).toBe(1);
    expect(await composer.count()).toBe(1);
    await page.evaluate(() => window.__daemon.stream(1, [{ type: 'cancelled' }], true));
    await expect.poll(() => composer.getAttribute('placeholder')).toBe('Ask Tarnwick');
    expect(await sentTexts()).toEqual(['First question', 'Second question, better']);
    expect(await composer.inputValue()).toBe('Third, edited');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('the composer quotes selected text it was opened with until removed, and opens the dashboard from its own button', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost, daemon: {} });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await page.evaluate(() => window.__TARNWICK__.emit('aquarium:open', { attachment: 'The quarterly numbers are in the shared folder.' }));
    const composer = page.getByLabel('Message Tarnwick');
    await expect.poll(() => composer.count()).toBe(1);
    await expect.poll(() => page.locator('.attachment p').textContent()).toBe('The quarterly numbers are in the shared folder.');
    await page.getByRole('button', { name: 'Remove selected text' }).click();
    await expect.poll(() => page.locator('.attachment').count()).toBe(0);
    // Sent now, the question goes without it.
    await composer.fill('Where are the numbers?');
    await composer.press('Enter');
    await expect.poll(() => page.evaluate(() => window.__daemon.sends?.length ?? 0)).toBe(1);
    expect(await page.evaluate(() => window.__daemon.sends[0].messages.at(-1).attachment ?? null)).toBe(null);
    await page.evaluate(() => window.__daemon.stream(0, [{ type: 'token', text: 'In the shared folder.' }, { type: 'done' }], true));
    // The composer's own buttons show only while it is empty and nothing is written.
    const dashboard = page.getByRole('button', { name: 'Open the Dashboard' });
    await expect.poll(() => dashboard.count()).toBe(1);
    await composer.fill('x');
    await expect.poll(() => dashboard.count()).toBe(0);
    await composer.fill('');
    await dashboard.click();
    await expect.poll(async () => (await calls(page, 'open_settings_window')).map((c) => c.args)).toEqual([{ page: 'home' }]);
    await expect.poll(() => composer.count()).toBe(0);
    expect(await events(page, 'aquarium_dashboard_opened')).toEqual([expect.objectContaining({ trigger: 'compose' })]);
    expect((await calls(page, 'aquarium_blur')).at(-1).args).toEqual({ returnFocus: false });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('an empty conversation offers two starters, quiet while the composer has text; one sends its prompt', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost,
      daemon: { suggestions: [{ label: 'Plan my day', prompt: 'Plan my day around my meetings.' }, { label: ' ', prompt: 'What did I miss?' }, { label: 'Plan', prompt: 'Plan my day around my meetings.' }, { label: 'Third', prompt: 'One more' }] } });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    await page.mouse.click(500, 15);
    const chips = page.locator('.stack .chip');
    await expect.poll(() => chips.allTextContents()).toEqual(['Plan my day', 'What did I miss?']);
    expect(await chips.first().getAttribute('title')).toBe('Plan my day around my meetings.');
    await expect.poll(async () => (await events(page, 'aquarium_suggestions_shown')).at(-1)).toMatchObject({ count: 2, source: 'fallback' });
    const shown = (await events(page, 'aquarium_suggestions_shown')).length;
    // Typing hides them and takes their clicks away.
    const composer = page.getByLabel('Message Tarnwick');
    await composer.fill('Something else');
    await expect.poll(() => page.locator('.chips').evaluate((el) => el.inert)).toBe(true);
    await composer.fill('');
    await expect.poll(() => page.locator('.chips').evaluate((el) => el.inert)).toBe(false);
    await chips.nth(1).click();
    await expect.poll(() => page.evaluate(() => window.__daemon.sends?.map((x) => x.messages.at(-1).content) ?? [])).toEqual(['What did I miss?']);
    expect(await events(page, 'suggestion_clicked')).toEqual([expect.objectContaining({ index: 1, source: 'fallback' })]);
    await expect.poll(() => chips.count()).toBe(0);
    // The same list shown again is not counted again.
    expect((await events(page, 'aquarium_suggestions_shown')).length).toBe(shown);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a drag the browser cancels ends where it was and is kept; the browser never drags the drop itself', async () => {
    const { page, problems } = await openPage(b, '/aquarium', { label: 'aquarium', more: dropHost });
    await settled(page, [{ x: 479, y: 0, w: 42, h: 32 }]);
    const drop = page.getByTestId('drop');
    // The page refuses the browser's own drag and drop from the drop.
    expect(await drop.evaluate((el) => !el.dispatchEvent(new DragEvent('dragstart', { bubbles: true, cancelable: true })))).toBe(true);
    await page.mouse.move(500, 15);
    await page.mouse.down();
    await page.mouse.move(500, 300, { steps: 6 });
    await expect.poll(() => drop.getAttribute('data-dock')).toBe('free');
    await page.evaluate(() => window.dispatchEvent(new PointerEvent('pointercancel', { bubbles: true })));
    await expect.poll(async () => (await calls(page, 'aquarium_dock_set')).length).toBe(1);
    expect((await calls(page, 'aquarium_dock_set'))[0].args.dock).toMatchObject({ kind: 'free', x: 500, y: 300 });
    expect(await drop.getAttribute('class')).not.toContain('dragging');
    // The pointer moving on without a drag leaves the drop where it is.
    await page.mouse.move(700, 400, { steps: 4 });
    await page.mouse.up();
    await page.mouse.move(900, 600);
    await settled(page, [{ x: 484, y: 284, w: 32, h: 32 }]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('Ctrl+, in the composer opens the dashboard and closes the composer; a held key or another chord does not', async () => {
    const { page, problems, composer } = await openComposer(b);
    await expect.poll(() => composer.evaluate((el) => document.activeElement === el)).toBe(true);
    const opened = async () => (await calls(page, 'open_settings_window')).map((c) => c.args);
    // Other chords and an auto-repeat open nothing.
    await page.keyboard.press('Control+Shift+Comma');
    await page.keyboard.press('Control+Alt+Comma');
    await composer.dispatchEvent('keydown', { key: ',', ctrlKey: true, repeat: true, bubbles: true });
    await page.keyboard.press('Control+Comma');
    await expect.poll(opened).toEqual([{ page: 'home' }]);
    await expect.poll(() => composer.count()).toBe(0);
    expect(await events(page, 'aquarium_dashboard_opened')).toEqual([expect.objectContaining({ surface: 'drop', trigger: 'shortcut' })]);
    // The composer closed without handing the keyboard back.
    expect((await calls(page, 'aquarium_blur')).at(-1).args).toEqual({ returnFocus: false });
    expect(problems).toEqual([]);
    await page.close();
  });
});
