import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls, holdClock } from './browser.js';

if (!haveChromium) console.warn(`companion chat page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__TARNWICK__.emit(n, p), [name, payload]);
const stream = (page, n, events, end = false) =>
  page.evaluate(([i, e, x]) => window.__daemon.stream(i, e, x), [n, events, end]);
// The named analytics events, each with the fields the page gave it.
const recorded = async (page, names) =>
  (await calls(page, 'analytics_send'))
    .filter((c) => names.includes(c.args.event))
    .map((c) => ({
      event: c.args.event,
      ...Object.fromEntries(
        Object.entries(c.args.properties ?? {}).filter(([k]) => !k.startsWith('$') && !['app_version', 'platform', 'surface_version'].includes(k))
      )
    }));

async function openPanel(b, daemon = {}, more = undefined, extra = {}) {
  const r = await openPage(b, '/companion-chat', { label: 'companion-chat', daemon, more, ...extra });
  await expect.poll(() => r.page.evaluate(() => window.__listening.has('tarnwick:win-slide'))).toBe(true);
  await emit(r.page, 'tarnwick:win-slide', 'open');
  await r.page.getByPlaceholder('Message Tarnwick…').waitFor();
  // The panel's content fades in a moment after it slid out, and puts the
  // thread where it was left as it does: a user acts on what they can see.
  await expect.poll(() => r.page.locator('.expanded.visible').count()).toBe(1);
  return r;
}

describe.skipIf(!haveChromium)('companion chat panel', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it("the onboarding's waiting question leaves once the user has asked something else", async () => {
    const { page, problems } = await openPage(b, '/companion-chat', { label: 'companion-chat', daemon: { panelOpen: false } });
    await expect.poll(() => page.evaluate(() => window.__listening.has('tarnwick:onboarding-peek-unlock'))).toBe(true);
    await emit(page, 'tarnwick:onboarding-peek-unlock', { unlocked: true, prefill: 'Hi Tarnwick! What can you do?' });
    // A "For you" suggestion starts the first chat: it is sent at once.
    await emit(page, 'tarnwick:open-chat', { prefill: 'Recap the Atlas plan', auto_send: true, attachment: null, source: 'quib' });
    await emit(page, 'tarnwick:win-slide', 'open');
    const composer = page.getByPlaceholder(/Message Tarnwick/);
    await composer.waitFor();
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    // The panel opened after the send: the waiting question is not put back.
    await expect.poll(() => page.locator('.expanded.visible').count(), { timeout: 15000 }).toBe(1);
    expect(await composer.inputValue()).toBe('');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('opens at once when the panel was already out before the page listened', async () => {
    const { page, problems } = await openPage(b, '/companion-chat', { label: 'companion-chat', daemon: { panelOpen: true } });
    await expect.poll(() => page.locator('.expanded.visible').count(), { timeout: 15000 }).toBe(1);
    // A closed panel stays at rest until it is told otherwise.
    const closed = await openPage(b, '/companion-chat', { label: 'companion-chat', daemon: { panelOpen: false } });
    await expect.poll(async () => (await calls(closed.page, 'companion_chat_is_open')).length).toBe(1);
    expect(await closed.page.getByRole('button', { name: 'Open chat' }).count()).toBe(1);
    expect(await closed.page.locator('.expanded.visible').count()).toBe(0);
    expect(problems).toEqual([]);
  });

  it('a header press that travels 10 px drags the panel: one start, pill frames around the pointer, the end asked on release', async () => {
    const { page, problems } = await openPanel(b);
    await page.evaluate(() => {
      window.__handlers.companion_chat_drag_start = () => null;
      window.__handlers.companion_chat_drag_frame = () => null;
      window.__handlers.companion_chat_drag_end = () => 'left';
    });
    const names = async (cmd) => (await calls(page, cmd)).map((c) => c.args);
    const box = await page.locator('header .title').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    // 9 px is no drag, nor is a press on one of the header's buttons.
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 9, y);
    await page.mouse.up();
    const pin = await page.getByRole('button', { name: 'Pin chat open' }).boundingBox();
    await page.mouse.move(pin.x + 5, pin.y + 5);
    await page.mouse.down();
    await page.mouse.move(pin.x + 60, pin.y + 40, { steps: 4 });
    await page.mouse.up();
    expect(await names('companion_chat_drag_start')).toEqual([]);

    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 10, y);
    await expect.poll(() => names('companion_chat_drag_start')).toEqual([{}]);
    expect(await page.locator('.panel.moving').count()).toBe(1);
    // Where the browser puts the pointer on the screen.
    await page.evaluate(() => window.addEventListener('pointermove', (e) => (window.__screenAt = { x: e.screenX, y: e.screenY }), true));
    await page.mouse.move(x + 40, y + 30, { steps: 5 });
    const at = await page.evaluate(() => window.__screenAt);
    // A 150 × 34 box around the pointer.
    await expect.poll(async () => (await names('companion_chat_drag_frame')).at(-1)).toEqual({ x: at.x - 75, yFromTop: at.y - 17, w: 150, h: 34 });
    // No more than one frame a move (they wait for the next animation frame).
    expect((await names('companion_chat_drag_frame')).length).toBeLessThanOrEqual(5);
    await page.mouse.up();
    await expect.poll(() => names('companion_chat_drag_end')).toEqual([{ position: null }]);
    await expect.poll(() => page.locator('.panel.moving').count()).toBe(0);
    await expect
      .poll(async () => (await calls(page, 'analytics_send')).filter((c) => c.args.event === 'panel_position_dragged').map((c) => c.args.properties))
      .toEqual([expect.objectContaining({ position: 'left', from: 'expanded' })]);
    expect((await names('companion_chat_drag_start')).length).toBe(1);

    // The program ending the drag ends it here too: the release sends nothing.
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 20, y, { steps: 2 });
    await expect.poll(async () => (await names('companion_chat_drag_start')).length).toBe(2);
    await emit(page, 'tarnwick:position-drag', { active: false });
    await expect.poll(() => page.locator('.panel.moving').count()).toBe(0);
    await page.mouse.up();
    expect((await names('companion_chat_drag_end')).length).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a header drag selects no text, so the next drag from the title is again a drag of the panel ended by its release', async () => {
    const { page, problems } = await openPanel(b);
    await page.evaluate(() => {
      window.__handlers.companion_chat_drag_start = () => null;
      window.__handlers.companion_chat_drag_frame = () => null;
      window.__handlers.companion_chat_drag_end = () => 'left';
      window.__dragstarts = 0;
      window.addEventListener('dragstart', () => (window.__dragstarts += 1), true);
    });
    const names = async (cmd) => (await calls(page, cmd)).map((c) => c.args);
    const dragged = async () =>
      (await calls(page, 'analytics_send')).filter((c) => c.args.event === 'panel_position_dragged').length;
    // From the title's first letters across the header and beyond.
    const box = await page.locator('header .title').boundingBox();
    const x = box.x + 6;
    const y = box.y + box.height / 2;
    for (const round of [1, 2]) {
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + 120, y + 60, { steps: 6 });
      await expect.poll(async () => (await names('companion_chat_drag_start')).length).toBe(round);
      await page.mouse.up();
      await expect.poll(async () => (await names('companion_chat_drag_end')).length).toBe(round);
      await expect.poll(dragged).toBe(round);
      expect(await page.evaluate(() => window.getSelection().toString())).toBe('');
    }
    expect(await page.evaluate(() => window.__dragstarts)).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('streams a reply in beats with its tool steps, saves the thread and titles it', async () => {
    const { page, problems } = await openPanel(b, { title: 'Standup notes' });
    await expect.poll(() => page.getByText("What's up? I have full context, ask me anything.").count()).toBe(1);
    const box = page.getByPlaceholder('Message Tarnwick…');
    await box.fill('What did I do this morning?');
    await box.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    const [send] = await calls(page, 'chat_send');
    expect(send.args.messages).toEqual([{ role: 'user', content: 'What did I do this morning?' }]);
    expect(send.args.threadId).toMatch(/^companion-/);
    await expect.poll(() => page.getByPlaceholder('Message Tarnwick (queues while replying)…').count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Stop generating' }).count()).toBe(1);

    await stream(page, 0, [{ type: 'tool_start', id: 't1', name: 'search_memory', arguments: '{"query":"morning"}' }]);
    await expect.poll(() => page.locator('.tool').first().textContent()).toContain('Searching memories…');
    await stream(page, 0, [
      { type: 'tool_end', id: 't1', name: 'search_memory', ok: true },
      { type: 'token', text: 'You wrote the **standup** notes.|' },
      { type: 'token', text: '||Then you reviewed a pull request.' }
    ]);
    // The first beat is whole; the second shows as far as it has come.
    await expect.poll(() => page.locator('.msg.assistant .bubble').count()).toBe(2);
    expect(await page.locator('.msg.assistant .bubble strong').textContent()).toBe('standup');
    await stream(page, 0, [{ type: 'done', output_tokens: 12 }], true);
    await expect.poll(() => page.locator('.msg.assistant .bubble').evaluateAll((els) => els.map((e) => e.textContent.trim()))).toEqual([
      'You wrote the standup notes.',
      'Then you reviewed a pull request.'
    ]);
    expect((await page.locator('.tool').first().textContent()).trim()).toMatch(/Searching memories · morning$/);
    // Done, with its tick drawn rather than taken from a font.
    expect(await page.locator('.tool').first().locator('.ok svg[data-icon=check]').count()).toBe(1);
    await expect.poll(() => page.getByRole('button', { name: 'Send' }).count()).toBe(1);

    // The thread was written to the desktop program and titled.
    await expect
      .poll(async () => {
        const docs = await page.evaluate(() => Object.values(window.__daemon.history ?? {}).map((d) => JSON.parse(d)));
        return docs.map((d) => [d.title, d.messages.length]);
      })
      .toEqual([['Standup notes', 3]]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('records each question, its answer with what it measured, a stop and the cancelled reply', async () => {
    const { page, problems } = await openPanel(b);
    const box = page.getByPlaceholder('Message Tarnwick…');
    await box.fill('What did I do this morning?');
    await box.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    await stream(page, 0, [
      { type: 'tool_start', id: 't1', name: 'search_memory', arguments: '{"query":"morning"}' },
      { type: 'tool_end', id: 't1', name: 'search_memory', ok: true },
      { type: 'token', text: 'Standup notes.|||' },
      { type: 'token', text: 'A review.' },
      { type: 'done', output_tokens: 12 }
    ], true);
    await expect.poll(() => page.getByRole('button', { name: 'Send' }).count()).toBe(1);
    await box.fill('And then?');
    await box.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(2);
    await stream(page, 1, [{ type: 'token', text: 'Lunch' }]);
    await page.getByRole('button', { name: 'Stop generating' }).click();
    await expect.poll(async () => (await calls(page, 'chat_cancel')).length).toBe(1);
    await stream(page, 1, [{ type: 'cancelled' }], true);
    const events = async () =>
      (await calls(page, 'analytics_send'))
        .filter((c) => /^companion_(chat|assistant)/.test(c.args.event))
        .map((c) => {
          const { latency_ms, first_token_ms, ...rest } = c.args.properties;
          const known = Object.fromEntries(Object.entries(rest).filter(([k]) => !k.startsWith('$') && !['app_version', 'platform', 'surface_version'].includes(k)));
          return { event: c.args.event, ...known, timed: [latency_ms, first_token_ms].every((v) => v === undefined || (typeof v === 'number' && v >= 0)) };
        });
    await expect.poll(async () => (await events()).map((e) => e.event)).toEqual([
      'companion_chat_send', 'companion_assistant_reply', 'companion_chat_send', 'companion_chat_stop', 'companion_chat_cancelled'
    ]);
    expect(await events()).toEqual([
      { event: 'companion_chat_send', has_attachment: false, attachment_chars: 0, question_chars: 27, message_count: 0, timed: true },
      { event: 'companion_assistant_reply', output_tokens: 12, reply_chars: 23, tool_count: 1, had_attachment: false, message_count: 3, timed: true },
      { event: 'companion_chat_send', has_attachment: false, attachment_chars: 0, question_chars: 9, message_count: 3, timed: true },
      { event: 'companion_chat_stop', message_count: 5, timed: true },
      { event: 'companion_chat_cancelled', reply_chars: 5, timed: true }
    ]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('shows the answer growing while it streams, before the reply ends', async () => {
    const { page, problems } = await openPanel(b);
    const box = page.getByPlaceholder('Message Tarnwick…');
    await box.fill('What is on today?');
    await box.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    await stream(page, 0, [
      { type: 'tool_start', id: 't1', name: 'search_memory', arguments: '{"query":"today"}' },
      { type: 'tool_end', id: 't1', name: 'search_memory', ok: true }
    ]);
    const texts = () => page.locator('.msg.assistant .bubble').evaluateAll((els) => els.map((e) => e.innerText.trim()));
    // Chunks arrive one after another with the reply still open; each is on
    // screen before the next one comes.
    const chunks = [
      ['A quiet ', ['A quiet']],
      ['day: the dentist ', ['A quiet day: the dentist']],
      ['at nine.|', ['A quiet day: the dentist at nine.']],
      ['||Nothing ', ['A quiet day: the dentist at nine.', 'Nothing']],
      ['after.', ['A quiet day: the dentist at nine.', 'Nothing after.']]
    ];
    for (const [text, want] of chunks) {
      await stream(page, 0, [{ type: 'token', text }]);
      await expect.poll(texts).toEqual(want);
    }
    expect(await page.getByRole('button', { name: 'Stop generating' }).count()).toBe(1);
    await stream(page, 0, [{ type: 'done' }], true);
    await expect.poll(() => page.getByRole('button', { name: 'Send' }).count()).toBe(1);
    expect(await texts()).toEqual(['A quiet day: the dentist at nine.', 'Nothing after.']);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("an answer's copy button shows under the pointer and a mouse click on it copies the answer", async () => {
    const { page, problems } = await openPanel(b);
    await page.evaluate(() => (window.__handlers.copy_rich_text = () => null));
    const box = page.getByPlaceholder('Message Tarnwick…');
    await box.fill('When is the dentist?');
    await box.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    await stream(page, 0, [{ type: 'token', text: 'At **nine**, on Main Street.' }, { type: 'done' }], true);
    const answer = page.locator('.msg.assistant');
    await expect.poll(() => answer.count()).toBe(1);
    const copy = answer.getByRole('button', { name: 'Copy message' });
    const opacity = () => copy.evaluate((e) => Number(getComputedStyle(e).opacity));
    await page.mouse.move(1, 1);
    expect(await opacity()).toBe(0);
    await answer.locator('.bubble').hover();
    await expect.poll(opacity).toBeGreaterThan(0.5);
    // The mouse, not the accessibility press: the point where the button is
    // drawn must be the button.
    const at = await copy.boundingBox();
    const x = at.x + at.width / 2;
    const y = at.y + at.height / 2;
    expect(await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest('button')?.getAttribute('aria-label'), [x, y])).toBe(
      'Copy message'
    );
    await page.mouse.move(x, y);
    expect(await opacity()).toBeGreaterThan(0.5);
    await page.mouse.click(x, y);
    // Copied as the program's rich copy: the Markdown as plain text, with
    // RTF and HTML beside it for programs that paste formatting.
    await expect.poll(async () => (await calls(page, 'copy_rich_text')).length).toBe(1);
    const copied = (await calls(page, 'copy_rich_text'))[0].args;
    expect(copied.plain).toBe('At **nine**, on Main Street.');
    expect(copied.rtf).toContain('{\\b nine}');
    expect(copied.html).toBe('<p dir="auto">At <strong>nine</strong>, on Main Street.</p>\n');
    await expect.poll(() => answer.getByRole('button', { name: 'Copied' }).count()).toBe(1);
    // Once the mark has gone it hides again with the pointer away, and
    // shows when it has the focus (reached from the keyboard).
    await page.mouse.move(1, 1);
    await page.getByPlaceholder('Message Tarnwick…').focus();
    await expect.poll(opacity).toBe(0);
    await copy.focus();
    await expect.poll(opacity).toBeGreaterThan(0.5);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('follows a growing answer until the wheel moves the list up, offers the way back to the latest, and keeps each thread where it was left', async () => {
    const now = Date.now();
    const long = Array.from({ length: 30 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `Earlier line ${i} with a few words.` }));
    const { page, problems } = await openPanel(b, {
      history: {
        old: JSON.stringify({ id: 'old', title: 'Old talk', titledByUser: true, threadId: 'companion-old', createdAt: now - 9000, updatedAt: now - 9000, messages: long })
      }
    });
    const list = page.locator('.list');
    const gap = () => list.evaluate((el) => Math.round(el.scrollHeight - el.scrollTop - el.clientHeight));
    const latest = page.getByRole('button', { name: 'Scroll to latest messages' });
    const box = page.getByPlaceholder('Message Tarnwick…');
    await box.fill('Tell me everything');
    await box.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    const words = (n) => Array.from({ length: 60 }, (_, i) => `word${n}-${i}`).join(' ') + '\n\n';
    for (let n = 0; n < 12; n++) await stream(page, 0, [{ type: 'token', text: words(n) }]);
    await expect.poll(gap).toBeLessThanOrEqual(2);
    expect(await latest.count()).toBe(0);
    // The wheel upwards: the list stays where the user took it while the answer grows.
    await list.hover();
    await page.mouse.wheel(0, -400);
    await expect.poll(gap).toBeGreaterThan(300);
    await expect.poll(() => latest.count()).toBe(1);
    const kept = await list.evaluate((el) => el.scrollTop);
    for (let n = 12; n < 15; n++) await stream(page, 0, [{ type: 'token', text: words(n) }]);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 400)));
    expect(await list.evaluate((el) => el.scrollTop)).toBe(kept);
    // Back to the latest: following again as the answer goes on.
    await latest.click();
    await expect.poll(gap).toBeLessThanOrEqual(2);
    expect(await latest.count()).toBe(0);
    await stream(page, 0, [{ type: 'token', text: words(15) }, { type: 'done' }], true);
    await expect.poll(gap).toBeLessThanOrEqual(2);

    // Another thread opens at its bottom; scrolled up there, it is found so again.
    await page.getByRole('button', { name: /^Show threads/ }).click();
    await page.locator('.threads .row-title', { hasText: 'Old talk' }).click();
    await expect.poll(() => page.locator('.msg .bubble').count()).toBe(30);
    await expect.poll(gap).toBeLessThanOrEqual(2);
    await list.hover();
    await page.mouse.wheel(0, -300);
    await expect.poll(() => latest.count()).toBe(1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    const left = await list.evaluate((el) => el.scrollTop);
    expect(left).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'New chat' }).click();
    await expect.poll(() => page.locator('.msg .bubble').count()).toBe(0);
    if ((await page.locator('.threads').count()) === 0) await page.getByRole('button', { name: /^Show threads/ }).click();
    await page.locator('.threads .row-title', { hasText: 'Old talk' }).click();
    await expect.poll(() => page.locator('.msg .bubble').count()).toBe(30);
    await expect.poll(() => list.evaluate((el) => el.scrollTop)).toBe(left);
    // The list takes its place while its messages are laid out; the button
    // follows with the scroll that puts it there.
    await expect.poll(() => latest.count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('fades its content as the panel is about to slide away, and shows the thread again where the reader left it', async () => {
    const now = Date.now();
    const long = Array.from({ length: 30 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `Earlier line ${i} with a few words.` }));
    const { page, problems } = await openPanel(b, {
      history: {
        old: JSON.stringify({ id: 'old', title: 'Old talk', titledByUser: true, threadId: 'companion-old', createdAt: now - 9000, updatedAt: now - 9000, messages: long })
      }
    });
    const list = page.locator('.list');
    const shown = () => page.locator('.expanded.visible').count();
    await page.getByRole('button', { name: /^Show threads/ }).click();
    await page.locator('.threads .row-title', { hasText: 'Old talk' }).click();
    await expect.poll(() => page.locator('.msg .bubble').count()).toBe(30);
    await list.hover();
    await page.mouse.wheel(0, -300);
    await expect.poll(() => page.getByRole('button', { name: 'Scroll to latest messages' }).count()).toBe(1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    const left = await list.evaluate((el) => el.scrollTop);
    expect(left).toBeGreaterThan(0);

    await emit(page, 'tarnwick:will-retract', null);
    await expect.poll(shown).toBe(0);
    await emit(page, 'tarnwick:win-slide', 'closed');
    // Whatever the list went through while away (here: taken to its top)...
    await list.evaluate((el) => (el.scrollTop = 0));
    await emit(page, 'tarnwick:win-slide', 'open');
    await expect.poll(shown).toBe(1);
    // ...it is back where the reader left it.
    await expect.poll(() => list.evaluate((el) => el.scrollTop)).toBe(left);

    // A click on a message goes on typing in the composer; selecting its
    // words with the mouse does not.
    const composer = page.getByPlaceholder('Message Tarnwick…');
    const typing = () => composer.evaluate((el) => el === document.activeElement);
    await page.evaluate(() => document.activeElement?.blur());
    const bubble = page.locator('.msg .bubble').nth(25);
    await bubble.click();
    await expect.poll(typing).toBe(true);
    await page.evaluate(() => document.activeElement?.blur());
    const at = await bubble.boundingBox();
    await page.mouse.move(at.x + 4, at.y + at.height / 2);
    await page.mouse.down();
    await page.mouse.move(at.x + at.width - 4, at.y + at.height / 2, { steps: 4 });
    await page.mouse.up();
    expect(await page.evaluate(() => String(window.getSelection()))).not.toBe('');
    expect(await typing()).toBe(false);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('"Show earlier messages" puts the older messages above and keeps what the reader looks at where it was', async () => {
    const now = Date.now();
    const many = Array.from({ length: 100 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `Line ${i}: ${'more words '.repeat((i % 5) + 1)}` }));
    const { page, problems } = await openPanel(b, {
      history: {
        long: JSON.stringify({ id: 'long', title: 'Long talk', titledByUser: true, threadId: 'companion-long', createdAt: now - 9000, updatedAt: now - 9000, messages: many })
      }
    });
    await page.getByRole('button', { name: /^Show threads/ }).click();
    await page.locator('.threads .row-title', { hasText: 'Long talk' }).click();
    await expect.poll(() => page.locator('.msg').count()).toBe(80);
    const list = page.locator('.list');
    const earlier = page.getByRole('button', { name: 'Show earlier messages (20 more)' });
    // Up to the oldest message shown, where the button is.
    await list.hover();
    for (let i = 0; i < 40 && (await list.evaluate((el) => el.scrollTop)) > 0; i++) await page.mouse.wheel(0, -2000);
    await expect.poll(() => list.evaluate((el) => el.scrollTop)).toBe(0);
    await expect.poll(() => page.getByRole('button', { name: 'Scroll to latest messages' }).count()).toBe(1);
    const place = () =>
      page.evaluate(() => {
        const list = document.querySelector('.list');
        const first = list.querySelector('.msg[data-index="20"]');
        return Math.round(first.getBoundingClientRect().top - list.getBoundingClientRect().top);
      });
    const before = await place();
    await earlier.click();
    await expect.poll(() => page.locator('.msg').count()).toBe(100);
    expect(await earlier.count()).toBe(0);
    expect(await page.locator('.msg').first().getAttribute('data-index')).toBe('0');
    // The message the reader saw first is where it was; the older ones are above it.
    expect(Math.abs((await place()) - before)).toBeLessThanOrEqual(1);
    expect(await list.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 400)));
    expect(Math.abs((await place()) - before)).toBeLessThanOrEqual(1);
    expect(await page.getByRole('button', { name: 'Scroll to latest messages' }).count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('files the conversation in the recent activity as the panel retracts: after the reply under way, once at a time', async () => {
    const { page, problems } = await openPanel(b, {}, () => {
      window.__flushes = [];
      window.__handlers.chat_flush_recent = (args) => new Promise((resolve) => window.__flushes.push(() => resolve(null)));
    });
    const flushes = async () => (await calls(page, 'chat_flush_recent')).map((c) => c.args.threadId);
    // Nothing asked yet: nothing to file.
    await emit(page, 'tarnwick:will-retract', null);
    const box = page.getByPlaceholder('Message Tarnwick…');
    await box.fill('What did I read today?');
    await box.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    const [sent] = await calls(page, 'chat_send');
    await emit(page, 'tarnwick:will-retract', null);
    await emit(page, 'tarnwick:will-retract', null);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    expect(await flushes()).toEqual([]);
    await stream(page, 0, [{ type: 'token', text: 'Two articles.' }, { type: 'done' }], true);
    await expect.poll(flushes).toEqual([sent.args.threadId]);
    // While that flush runs another retract asks for nothing more; after it, one more.
    await emit(page, 'tarnwick:will-retract', null);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    expect(await flushes()).toEqual([sent.args.threadId]);
    await page.evaluate(() => window.__flushes.shift()());
    await emit(page, 'tarnwick:will-retract', null);
    await expect.poll(flushes).toEqual([sent.args.threadId, sent.args.threadId]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('renders Markdown that tries to run script inert, and opens only web links in the browser', async () => {
    const { page, problems } = await openPanel(b);
    await page.getByPlaceholder('Message Tarnwick…').fill('show me');
    await page.getByPlaceholder('Message Tarnwick…').press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    const evil =
      'Look <script>window.__pwned = 1</script><img src=x onerror="window.__pwned = 2">' +
      '<a href="#" onclick="window.__pwned = 3">here</a> <iframe src="https://example.org"></iframe>' +
      ' [bad](javascript:window.__pwned=4) [file](file:///etc/passwd) [web](https://example.com/page)';
    await stream(page, 0, [{ type: 'token', text: evil }, { type: 'done' }], true);
    const bubble = page.locator('.msg.assistant .bubble');
    await expect.poll(() => bubble.count()).toBe(1);
    const html = await bubble.innerHTML();
    for (const banned of ['<script', '<img', '<iframe', 'onerror', 'onclick', 'javascript:', 'file:'])
      expect(html).not.toContain(banned);
    await bubble.getByText('here').click();
    await bubble.getByText('bad').click();
    await bubble.getByText('file').click();
    await bubble.getByText('web').click();
    await expect.poll(async () => (await calls(page, 'plugin:opener|open_url')).map((c) => c.args.url)).toEqual([
      'https://example.com/page'
    ]);
    expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
    expect(page.url()).toContain('/companion-chat');
    // The sanitiser parses the reply in an inert document, where the browser
    // still reports (and blocks) the inline handlers it saw; nothing else.
    expect(problems.filter((p) => !p.includes('Executing inline event handler'))).toEqual([]);
    await page.close();
  });

  it('queues a message typed during a reply, and Stop cancels the reply', async () => {
    const { page, problems } = await openPanel(b);
    const box = page.getByPlaceholder('Message Tarnwick…');
    await box.fill('first');
    await box.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    const queued = page.getByPlaceholder('Message Tarnwick (queues while replying)…');
    await queued.fill('second');
    await queued.press('Enter');
    await expect.poll(() => page.getByLabel('Queued messages').textContent()).toContain('second');
    await stream(page, 0, [{ type: 'token', text: 'Working on it' }]);
    await page.getByRole('button', { name: 'Stop generating' }).click();
    const [send] = await calls(page, 'chat_send');
    await expect.poll(async () => (await calls(page, 'chat_cancel')).map((c) => c.args.generationId)).toEqual([
      send.args.generationId
    ]);
    await stream(page, 0, [{ type: 'cancelled' }], true);
    // The queued message goes out once the stopped turn has ended.
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(2);
    const second = (await calls(page, 'chat_send'))[1];
    expect(second.args.messages.map((m) => m.content)).toEqual(['first', 'Working on it', 'second']);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a game phrase or a yes typed during a reply waits in the queue, and acts in place of a reply once the reply ended', async () => {
    const now = Date.now();
    const pkg = JSON.stringify({
      id: 'w',
      title: 'Workflow package',
      threadId: 'companion-w',
      createdAt: now - 1000,
      updatedAt: now - 1000,
      messages: [{ role: 'assistant', content: 'your workflow package is ready to be revealed ✨' }],
      workflowReport: 'You write most in the morning.|||Your reviews pile up on Fridays.'
    });
    const { page, problems } = await openPanel(b, { history: { w: pkg } });
    await page.evaluate(() => {
      window.__handlers.flappy_leaderboard = () => ({ entries: [] });
      window.__handlers.memory_identity = () => '';
    });
    const composer = page.getByPlaceholder('Message Tarnwick…');
    const waiting = page.getByPlaceholder('Message Tarnwick (queues while replying)…');
    const queued = () => page.locator('.queue .queued').evaluateAll((els) => els.map((e) => e.title));
    const bubbles = () => page.locator('.msg .bubble').evaluateAll((els) => els.map((e) => e.textContent.trim()));
    const sends = async () => (await calls(page, 'chat_send')).length;

    await composer.fill('hello');
    await composer.press('Enter');
    await expect.poll(sends).toBe(1);
    await waiting.fill("let's play a game");
    await waiting.press('Enter');
    await expect.poll(queued).toEqual(["let's play a game"]);
    expect(await waiting.inputValue()).toBe('');
    // The reply goes on: the game waits its turn.
    await stream(page, 0, [{ type: 'token', text: 'Hi' }]);
    await expect.poll(bubbles).toEqual(['hello', 'Hi']);
    expect(await page.getByTestId('phase').count()).toBe(0);
    await stream(page, 0, [{ type: 'token', text: ' there.' }, { type: 'done' }], true);
    await expect.poll(() => page.getByTestId('phase').getAttribute('data-phase')).toBe('ready');
    expect(await queued()).toEqual([]);
    expect(await sends()).toBe(1);
    await page.getByRole('button', { name: 'Close flappy quib' }).click();
    await expect.poll(bubbles).toEqual(['hello', 'Hi there.', "let's play a game", 'flappy quib unlocked.']);

    await page.getByRole('button', { name: /^Show threads/ }).click();
    await page.locator('.threads li', { hasText: 'Workflow package' }).click();
    await expect.poll(bubbles).toEqual(['your workflow package is ready to be revealed ✨']);
    await composer.fill('What is in it?');
    await composer.press('Enter');
    await expect.poll(sends).toBe(2);
    await waiting.fill('yes');
    await waiting.press('Enter');
    await expect.poll(queued).toEqual(['yes']);
    await stream(page, 1, [{ type: 'token', text: 'Let me look.' }]);
    await expect.poll(bubbles).toEqual(['your workflow package is ready to be revealed ✨', 'What is in it?', 'Let me look.']);
    expect(await page.getByTestId('confetti').count()).toBe(0);
    await stream(page, 1, [{ type: 'done' }], true);
    await expect.poll(() => page.getByTestId('confetti').locator('span').count()).toBe(52);
    await expect.poll(bubbles, { timeout: 10000 }).toEqual([
      'your workflow package is ready to be revealed ✨',
      'What is in it?',
      'Let me look.',
      'yes',
      'You write most in the morning.',
      'Your reviews pile up on Fridays.',
      expect.stringContaining('type yes to set those up now.')
    ]);
    expect(await queued()).toEqual([]);
    expect(await sends()).toBe(2);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('searches every thread and opens the hit', async () => {
    const now = Date.now();
    const thread = (id, title, contents, age) =>
      JSON.stringify({
        id,
        title,
        threadId: `companion-${id}`,
        createdAt: now - age,
        updatedAt: now - age,
        messages: contents.map((content, i) => ({ role: i % 2 ? 'assistant' : 'user', content }))
      });
    const { page, problems } = await openPanel(b, {
      history: {
        a: thread('a', 'Trip planning', ['Book the hotel in Lisbon', 'Done, the Café Lisboa is near.'], 3600000),
        b: thread('b', 'Groceries', ['milk and eggs'], 7200000)
      }
    });
    await page.keyboard.press('Control+k');
    const search = page.getByLabel('Search threads and messages');
    await expect.poll(() => search.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await page.locator('.threads .row-title').allTextContents()).toEqual(['Trip planning', 'Groceries']);
    await search.fill('cafe lisboa');
    await expect.poll(() => page.locator('.results li').count()).toBe(1);
    expect(await page.locator('.results mark').allTextContents()).toEqual(['Café', 'Lisboa']);
    await search.fill('nothing like this');
    await expect.poll(() => page.getByText('No results').count()).toBe(1);
    await search.fill('lisbon');
    await search.press('Enter');
    await expect.poll(() => page.locator('.msg .bubble').evaluateAll((els) => els.map((e) => e.textContent.trim()))).toEqual([
      'Book the hotel in Lisbon',
      'Done, the Café Lisboa is near.'
    ]);
    expect(await page.getByLabel('Search threads and messages').count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('records loading with the chats an older version kept, the sidebar, a search, a switch, a rename, a delete and a new chat', async () => {
    const now = Date.now();
    const said = (role, content) => ({ role, content });
    const stored = { id: 'a', title: 'Trip planning', threadId: 'companion-a', createdAt: now - 7200000, updatedAt: now - 3600000, titledAt: 2, messages: [said('user', 'Book the hotel in Lisbon'), said('assistant', 'Done, the Café Lisboa is near.')] };
    const body = JSON.stringify(stored);
    const legacy = () => {
      if (sessionStorage.getItem('legacy-chats')) return;
      localStorage.clear();
      localStorage.setItem('tarnwick.companion.thread_id', 'companion-a');
      // An older version's copy: an index of keys, one thread each.
      localStorage.setItem('tarnwick.companion.sessions.v2', JSON.stringify(['tarnwick.companion.sessions.body.old']));
      localStorage.setItem('tarnwick.companion.sessions.body.old', JSON.stringify({ id: 'old', title: 'Groceries', threadId: 'companion-old', createdAt: 1000, updatedAt: 1000, messages: [{ role: 'user', content: 'milk and eggs' }] }));
      sessionStorage.setItem('legacy-chats', '1');
    };
    const { page, problems } = await openPanel(b, { history: { a: body } }, legacy, { keepStorage: true });
    const bubbles = () => page.locator('.msg .bubble').evaluateAll((els) => els.map((e) => e.textContent.trim()));
    await expect.poll(bubbles).toEqual(['Book the hotel in Lisbon', 'Done, the Café Lisboa is near.']);
    // The older copy is in the store, and only then gone from local storage.
    await expect
      .poll(() => page.evaluate(() => [localStorage.getItem('tarnwick.companion.sessions.v2'), localStorage.getItem('tarnwick.companion.sessions.body.old')]))
      .toEqual([null, null]);
    const history = await page.evaluate(() => window.__daemon.history);
    expect(JSON.parse(history.old)).toMatchObject({ title: 'Groceries', messages: [{ content: 'milk and eggs' }] });

    await page.evaluate(() => (window.__handlers['plugin:menu|popup'] = () => window.__menuChoice));
    await page.getByRole('button', { name: 'Show threads' }).click();
    expect(await page.locator('.threads .row-title').allTextContents()).toEqual(['Trip planning', 'Groceries']);
    // Renamed and deleted from its own right-click menu, the desktop's.
    await page.evaluate(() => (window.__menuChoice = 'rename'));
    await page.locator('.threads li', { hasText: 'Groceries' }).click({ button: 'right' });
    const field = page.locator('input.rename');
    await expect.poll(() => field.evaluate((el) => el === document.activeElement && el.selectionEnd - el.selectionStart)).toBe('Groceries'.length);
    await field.fill('Shopping');
    await field.press('Enter');
    await expect.poll(() => page.locator('.threads .row-title').allTextContents()).toEqual(['Trip planning', 'Shopping']);
    await page.evaluate(() => (window.__menuChoice = 'delete'));
    await page.locator('.threads li', { hasText: 'Shopping' }).click({ button: 'right' });
    await expect.poll(() => page.locator('.threads .row-title').allTextContents()).toEqual(['Trip planning']);
    await expect.poll(() => page.evaluate(() => Object.keys(window.__daemon.history).sort())).toEqual(['a']);
    expect((await calls(page, 'plugin:menu|popup')).map((c) => c.args.items.map((i) => i.text))).toEqual([
      ['Rename thread', 'Delete thread'],
      ['Rename thread', 'Delete thread']
    ]);
    expect((await calls(page, 'companion_chat_set_menu_open')).map((c) => c.args.open)).toEqual([true, false, true, false]);
    // A name being typed is kept when the panel leaves its open view.
    await page.getByRole('button', { name: 'Rename Trip planning' }).click();
    await page.locator('input.rename').fill('Lisbon trip');
    await emit(page, 'tarnwick:win-slide', 'peek');
    await emit(page, 'tarnwick:win-slide', 'open');
    await expect.poll(() => page.locator('.threads .row-title').allTextContents()).toEqual(['Lisbon trip']);
    // A search, its hit opened.
    const search = page.getByLabel('Search threads and messages');
    await search.fill('lisboa');
    await search.press('Enter');
    await expect.poll(() => search.count()).toBe(0);
    // Open again, a press beside the sidebar closes it.
    await page.getByRole('button', { name: 'Show threads' }).click();
    await page.locator('.msg .bubble').first().click();
    await expect.poll(() => page.locator('aside.sidebar').count()).toBe(0);
    await page.getByRole('button', { name: 'New chat' }).click();
    await expect.poll(bubbles).toEqual([]);

    const names = ['companion_history_loaded', 'companion_sidebar_toggle', 'companion_thread_rename', 'companion_thread_delete', 'companion_search_open', 'companion_thread_switch', 'companion_new_chat'];
    expect(await recorded(page, names)).toEqual([
      { event: 'companion_history_loaded', threads: 1, bytes: body.length, unreadable: 0, ms: expect.any(Number), legacy_carried: 1 },
      { event: 'companion_sidebar_toggle', open: true },
      { event: 'companion_thread_rename' },
      { event: 'companion_thread_delete' },
      { event: 'companion_thread_rename' },
      { event: 'companion_search_open', query_len: 6, has_message: true },
      { event: 'companion_thread_switch', message_count: 2, thread_age_ms: expect.any(Number), from_thread_message_count: 2 },
      { event: 'companion_sidebar_toggle', open: true },
      { event: 'companion_new_chat', source: 'manual', prev_message_count: 2 }
    ]);
    const age = (await recorded(page, ['companion_thread_switch']))[0].thread_age_ms;
    expect(age).toBeGreaterThanOrEqual(7200000);
    expect(age).toBeLessThan(7200000 + 60000);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('says a health message is fixed once the program is well, titles untitled chats after a while, and a wipe starts a fresh conversation', async () => {
    const now = Date.now();
    const thread = (id, extra = {}) => ({
      id,
      title: `chat ${id}`,
      threadId: `companion-${id}`,
      createdAt: now - 1000,
      messages: [{ role: 'user', content: `question ${id}` }, { role: 'assistant', content: `answer ${id}` }],
      ...extra
    });
    const history = {};
    // Ten never titled, newest first by their number; one titled at four
    // messages; one the user named; one titled with a name too long.
    for (let i = 0; i < 10; i++) history[`u${i}`] = JSON.stringify(thread(`u${i}`, { updatedAt: now - 1000 * (i + 1) }));
    history.t = JSON.stringify(thread('t', { updatedAt: now, titledAt: 4 }));
    history.n = JSON.stringify(thread('n', { updatedAt: now, titledByUser: true }));
    history.long = JSON.stringify(thread('long', { updatedAt: now - 500, titledAt: 4, title: 'A title much longer than thirty-four characters' }));
    const health = { role: 'assistant', content: 'Capture stopped: the screen cannot be read.', source: 'health' };
    history.h = JSON.stringify({ ...thread('h', { updatedAt: now - 60000, titledAt: 1 }), messages: [health] });
    const current = () => {
      if (sessionStorage.getItem('health-current')) return;
      localStorage.clear();
      localStorage.setItem('tarnwick.companion.thread_id', 'companion-h');
      sessionStorage.setItem('health-current', '1');
    };
    const { page, problems } = await openPage(b, '/companion-chat', { label: 'companion-chat', clock: true, daemon: { history, title: 'Auto title' }, more: current, keepStorage: true });
    await expect.poll(() => page.evaluate(() => window.__listening.has('tarnwick:win-slide'))).toBe(true);
    await emit(page, 'tarnwick:win-slide', 'open');
    await page.getByText('Capture stopped: the screen cannot be read.').waitFor();
    expect(await page.getByRole('button', { name: 'Report bug' }).count()).toBe(1);
    await emit(page, 'health-status', { state: 'ok' });
    await page.getByText('Fixed. This is working again.').waitFor();
    expect(await page.getByRole('button', { name: 'Report bug' }).count()).toBe(0);
    await expect.poll(async () => JSON.parse(await page.evaluate(() => window.__daemon.history.h)).messages).toEqual([{ ...health, resolved: true }]);

    // 15 s after start, the eight newest that want a title, 400 ms apart.
    await holdClock(page);
    const asked = async () => (await calls(page, 'chat_title_thread')).map((c) => c.args.messages[0].content);
    await page.clock.runFor(10000);
    expect(await asked()).toEqual([]);
    for (let i = 0; i < 25; i++) await page.clock.runFor(400);
    await expect.poll(asked).toEqual(['question long', 'question u0', 'question u1', 'question u2', 'question u3', 'question u4', 'question u5', 'question u6']);
    await page.clock.runFor(5000);
    expect((await asked()).length).toBe(8);
    await expect.poll(async () => JSON.parse(await page.evaluate(() => window.__daemon.history.u0)).title).toBe('Auto title');

    // Delete all data: the conversation key is a new one.
    const before = await page.evaluate(() => localStorage.getItem('tarnwick.companion.thread_id'));
    expect(before).toBe('companion-h');
    await emit(page, 'tarnwick:chat-history-wiped', null);
    await expect.poll(() => page.evaluate(() => localStorage.getItem('tarnwick.companion.thread_id'))).toMatch(/^companion-[0-9a-f-]{36}$/);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('shows a nudge as a card while resting, keeps it in the inbox, and opens it as a thread', async () => {
    const { page, problems } = await openPage(b, '/companion-chat', { label: 'companion-chat' });
    await expect.poll(() => page.evaluate(() => window.__listening.has('tarnwick:message'))).toBe(true);
    const text = 'Your **meeting** with Ana starts in 10 minutes.|||Bring the slides.';
    await emit(page, 'tarnwick:message', { id: 'n1', text, source: 'meeting_prep', createdAt: Date.now(), tags: { tour_day: 2 } });
    await expect.poll(async () => (await calls(page, 'companion_chat_set_nudge_card_active')).map((c) => c.args)).toEqual([
      { active: true }
    ]);
    expect((await calls(page, 'play_nudge_cue')).map((c) => c.args)).toEqual([{ volume: 1 }]);
    await emit(page, 'tarnwick:win-slide', 'card');
    const card = page.getByRole('status', { name: 'Tarnwick nudge' });
    await expect.poll(() => card.getByRole('button', { name: 'Open nudge in chat' }).innerHTML()).toBe(
      'Your <strong>meeting</strong> with Ana starts in 10 minutes.'
    );
    expect(await card.getByText('1/2').count()).toBe(1);
    await card.getByRole('button', { name: 'Save to inbox' }).click();
    await expect.poll(async () => (await calls(page, 'companion_chat_set_nudge_card_active')).at(-1).args).toEqual({
      active: false
    });

    await emit(page, 'tarnwick:win-slide', 'open');
    await page.getByRole('button', { name: 'Show threads, 1 unread' }).click();
    await page.getByRole('button', { name: 'Inbox, 1 missed' }).click();
    const flyout = page.getByRole('menu', { name: 'Inbox' });
    await expect.poll(() => flyout.locator('li.new').count()).toBe(1);
    await flyout.getByText('Meeting prep').click();
    await expect.poll(() => page.locator('.msg .bubble').evaluateAll((els) => els.map((e) => e.textContent.trim()))).toEqual([
      'Your meeting with Ana starts in 10 minutes.',
      'Bring the slides.'
    ]);
    // A notice never enters the inbox when it is an inline one, and says Dismiss.
    await emit(page, 'tarnwick:win-slide', 'closed');
    await emit(page, 'tarnwick:message', { text: 'The rewrite could not reach the field.', source: 'inline' });
    await emit(page, 'tarnwick:win-slide', 'card');
    await expect.poll(() => page.getByRole('button', { name: 'Dismiss' }).count()).toBe(1);
    await page.getByRole('button', { name: 'Dismiss' }).click();
    const notice = 'The rewrite could not reach the field.';
    const names = ['nudge_delivered', 'nudge_card_shown', 'nudge_card_sent_to_inbox', 'nudge_card_dismissed', 'nudge_card_opened', 'companion_inbox_open', 'companion_inbox_open_note'];
    await expect.poll(() => recorded(page, names)).toEqual([
      { event: 'nudge_delivered', source: 'meeting_prep', tour_day: 2, text_len: text.length, panel_expanded: false },
      { event: 'nudge_card_shown', source: 'meeting_prep', tour_day: 2, tier: 'urgent', text_len: text.length, beats: 2, hold_ms: 30000, present: true, chimed: true },
      { event: 'nudge_card_sent_to_inbox', source: 'meeting_prep', tour_day: 2 },
      { event: 'companion_inbox_open', notes: 1, missed: 1 },
      { event: 'companion_inbox_open_note', source: 'meeting_prep' },
      { event: 'nudge_card_shown', source: 'inline', tier: 'daily', text_len: notice.length, beats: 1, hold_ms: 20000, present: true, chimed: true },
      { event: 'nudge_card_dismissed', source: 'inline' }
    ]);
    // What the program's log hears of them.
    expect((await calls(page, 'frontend_log')).map((c) => c.args)).toEqual([
      { level: 'info', scope: 'nudge', message: `received source=meeting_prep chars=${text.length} panelOpen=false win=false winRest=true winCard=false notch=closed` },
      { level: 'info', scope: 'nudge', message: 'card shown source=meeting_prep tier=urgent win=false' },
      { level: 'info', scope: 'nudge', message: 'card shown source=inline tier=daily win=false' }
    ]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('counts a card\u2019s time only while the user is at the computer, asking every second, the user away too', async () => {
    const { page, problems } = await openPage(b, '/companion-chat', { label: 'companion-chat', clock: true });
    await expect.poll(() => page.evaluate(() => window.__listening.has('tarnwick:message'))).toBe(true);
    await page.evaluate(() => (window.__daemon.idle = 45));
    await holdClock(page);
    await emit(page, 'tarnwick:message', { id: 'n1', text: 'Your meeting with Ana starts in 10 minutes.|||Bring the slides.', source: 'meeting_prep', createdAt: Date.now() });
    await emit(page, 'tarnwick:win-slide', 'card');
    const bubble = page.getByRole('button', { name: 'Open nudge in chat' });
    const pageShown = async () => [await bubble.textContent(), await page.locator('.card .pager').textContent()];
    await expect.poll(pageShown).toEqual(['Your meeting with Ana starts in 10 minutes.', '1/2']);
    const active = async () => (await calls(page, 'companion_chat_set_nudge_card_active')).map((c) => c.args.active);
    const asks = async () => (await calls(page, 'seconds_since_last_input')).length;
    await expect.poll(active).toEqual([true]);
    await expect.poll(asks).toBe(1); // whether to chime
    // A minute away: a look every second, and the card stays.
    await page.clock.runFor(60000);
    expect(await asks()).toBe(1 + 60);
    expect(await active()).toEqual([true]);
    // Back at the keyboard: the next look counts, and so does each after it
    // until the 30 s of an urgent card have been seen.
    expect(await pageShown()).toEqual(['Your meeting with Ana starts in 10 minutes.', '1/2']);
    await page.evaluate(() => (window.__daemon.idle = 2));
    // Six seconds seen turn the page: the text fades, the next shows 260 ms later.
    await page.clock.runFor(9500);
    await expect.poll(() => bubble.evaluate((el) => el.classList.contains('fading'))).toBe(false);
    await expect.poll(pageShown).toEqual(['Bring the slides.', '2/2']);
    await page.clock.runFor(20000);
    expect(await active()).toEqual([true]);
    await page.clock.runFor(1000);
    await expect.poll(active).toEqual([true, false]);
    expect(await asks()).toBe(1 + 60 + 30);
    // Every second away is counted as away, and the hold of a two-page
    // urgent card as seen.
    const expired = (await calls(page, 'analytics_send')).filter((c) => c.args.event === 'nudge_card_expired').map((c) => c.args.properties);
    expect(expired).toEqual([{ $device_id: 'device-1', app_version: expect.any(String), source: 'meeting_prep', tier: 'urgent', attended_ms: 30000, away_ms: 60000, wall_ms: expect.any(Number), beats: 2 }]);
    expect(expired[0].wall_ms).toBeGreaterThanOrEqual(90000);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('folds the notes kept the older ways into the inbox once, as unread, and leaves the threads that are the user\u2019s', async () => {
    const thread = (id, source, messages, extra = {}) =>
      JSON.stringify({ id, title: id, threadId: `companion-${id}`, createdAt: 1000, updatedAt: 1000, source, messages, ...extra });
    const said = (content) => ({ role: 'assistant', content });
    const history = {
      brief: thread('brief', 'morning_brief', [said('Good morning.'), said('Three meetings today.')], { unread: true, createdAt: 900 }),
      tip: thread('tip', 'feature_release', [said('Try the memory map.')], { unread: false, createdAt: 1200 }),
      welcome: thread('welcome', 'welcome', [said('Hi, I am Tarnwick.')]),
      opened: thread('opened', 'meeting_prep', [said('Ana at ten.')], { fromNote: 'note-1' }),
      answered: thread('answered', 'evening_wrap', [said('A long day.'), { role: 'user', content: 'It was.' }]),
      named: thread('named', 'reminder', [said('Call the bank.')], { titledByUser: true })
    };
    const legacy = () => {
      if (sessionStorage.getItem('legacy-notes')) return;
      localStorage.clear();
      localStorage.setItem(
        'tarnwick.inbox.nudges',
        JSON.stringify([{ text: 'Renew the passport.', source: 'reminder', createdAt: 500 }, { text: '' }, 'not a note'])
      );
      sessionStorage.setItem('legacy-notes', '1');
    };
    const { page, problems } = await openPage(b, '/companion-chat', { label: 'companion-chat', daemon: { history }, more: legacy, keepStorage: true });
    await expect.poll(() => page.evaluate(() => Object.keys(window.__daemon.history).sort())).toEqual(
      ['answered', 'inbox', 'named', 'opened', 'welcome']
    );
    const inbox = JSON.parse(await page.evaluate(() => window.__daemon.history.inbox));
    expect(inbox.messages.map((m) => [m.content, m.source ?? null])).toEqual([
      ['Renew the passport.', 'reminder'],
      ['Good morning.', 'morning_brief'],
      ['Three meetings today.', null],
      ['Try the memory map.', 'feature_release']
    ]);
    expect([inbox.unread, inbox.unreadCount]).toEqual([true, 2]);
    expect(await page.evaluate(() => localStorage.getItem('tarnwick.inbox.nudges'))).toBe('[]');
    const sent = (await calls(page, 'analytics_send')).filter((c) => c.args.event === 'companion_inbox_migrated');
    expect(sent.map((c) => c.args.properties.folded)).toEqual([3]);
    // The next start has nothing more to fold.
    const kept = await page.evaluate(() => window.__daemon.history);
    await page.close();
    const again = await openPage(b, '/companion-chat', { label: 'companion-chat', daemon: { history: kept }, keepStorage: true });
    await expect.poll(async () => (await calls(again.page, 'chat_history_load')).length).toBe(1);
    await again.page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    expect((await calls(again.page, 'analytics_send')).filter((c) => c.args.event === 'companion_inbox_migrated')).toEqual([]);
    expect(await again.page.evaluate(() => window.__daemon.history)).toEqual(kept);
    expect([...problems, ...again.problems]).toEqual([]);
    await again.page.close();
  });

  it("glows the Dashboard button for the day's feature until the user follows it there", async () => {
    const tour = { id: 'step-7', glow_until: Date.now() / 1000 + 3600 };
    const { page, problems } = await openPage(b, '/companion-chat', { label: 'companion-chat', daemon: { tour }, clock: true });
    await expect.poll(() => page.evaluate(() => window.__listening?.has('tarnwick:win-slide') === true)).toBe(true);
    await emit(page, 'tarnwick:win-slide', 'open');
    const button = page.getByRole('button', { name: 'Dashboard' });
    await button.waitFor();
    expect(await button.getAttribute('title')).toBe('Dashboard');
    await page.clock.runFor(8000);
    await expect.poll(() => button.getAttribute('title')).toBe("Dashboard · today's feature is waiting");
    expect(await button.evaluate((e) => getComputedStyle(e).boxShadow)).not.toBe('none');
    await button.click();
    await expect.poll(async () => (await calls(page, 'open_settings_window')).map((c) => c.args)).toEqual([{ page: null }]);
    expect(await button.getAttribute('title')).toBe('Dashboard');
    expect(await page.evaluate(() => localStorage.getItem('tarnwick.tour.dashboard-ack'))).toBe('step-7');
    await page.close();
    // Another window of the program: the step was followed, so it stays dark;
    // a new step glows again.
    const again = await openPage(b, '/companion-chat', { label: 'companion-chat', daemon: { tour }, clock: true, keepStorage: true });
    await expect.poll(() => again.page.evaluate(() => window.__listening?.has('tarnwick:win-slide') === true)).toBe(true);
    await emit(again.page, 'tarnwick:win-slide', 'open');
    const other = again.page.getByRole('button', { name: 'Dashboard' });
    await other.waitFor();
    await again.page.clock.runFor(8000);
    await expect.poll(async () => (await calls(again.page, 'feature_tour_state')).length).toBe(1);
    await again.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await other.getAttribute('title')).toBe('Dashboard');
    await again.page.evaluate(() => (window.__daemon.tour = { id: 'step-8', glow_until: Date.now() / 1000 + 30 * 60 + 60 }));
    await again.page.clock.runFor(30 * 60 * 1000);
    await expect.poll(() => other.getAttribute('title')).toBe("Dashboard · today's feature is waiting");
    // Its glow ends with the step's time.
    await again.page.clock.runFor(61 * 1000);
    await expect.poll(() => other.getAttribute('title')).toBe('Dashboard');
    expect([...problems, ...again.problems]).toEqual([]);
    await again.page.close();
  });

  it('opens the workflow package with confetti, its report beat by beat and the follow-up, and a yes is then an ordinary message', async () => {
    const { page, problems } = await openPanel(b);
    await emit(page, 'tarnwick:message', { id: 'w1', text: 'You write most in the morning.|||Your reviews pile up on Fridays.', source: 'work_patterns_analysis' });
    await page.getByRole('button', { name: 'Show threads, 1 unread' }).click();
    await page.getByRole('button', { name: 'Inbox, 1 missed' }).click();
    await page.getByRole('menu', { name: 'Inbox' }).getByText('Workflow package').click();
    await expect.poll(() => page.getByTestId('confetti').locator('span').count()).toBe(52);
    const bubbles = () => page.locator('.msg .bubble').evaluateAll((els) => els.map((e) => e.textContent.trim()));
    await expect.poll(bubbles, { timeout: 10000 }).toEqual([
      'your workflow package is ready to be revealed ✨',
      'You write most in the morning.',
      'Your reviews pile up on Fridays.',
      expect.stringContaining('type yes to set those up now.')
    ]);
    await expect.poll(() => page.getByTestId('confetti').count(), { timeout: 10000 }).toBe(0);
    // The report waits nowhere any more, and the thread holds what was shown.
    await expect
      .poll(() => page.evaluate(() => Object.values(window.__daemon.history ?? {}).filter((d) => d.includes('workflowReport')).length))
      .toBe(0);
    expect(
      await page.evaluate(() =>
        Object.values(window.__daemon.history).map((d) => JSON.parse(d)).find((t) => t.source === 'work_patterns_analysis')?.messages.map((m) => m.source ?? null)
      )
    ).toEqual(['work_patterns_analysis', 'work_patterns_analysis', null, null]);
    // Revealed once: a yes now goes to the assistant.
    const sends = await page.evaluate(() => window.__daemon.sends?.length ?? 0);
    await page.getByPlaceholder('Message Tarnwick…').fill('Yes!');
    await page.getByPlaceholder('Message Tarnwick…').press('Enter');
    await expect.poll(() => page.evaluate(() => window.__daemon.sends?.length ?? 0)).toBe(sends + 1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('plays the onboarding welcome in a thread of its own, beat by beat, and keeps every beat when the user answers early', async () => {
    const { page, problems } = await openPanel(b);
    const bubbles = () => page.locator('.msg .bubble').evaluateAll((els) => els.map((e) => e.textContent.trim()));
    const box = page.getByPlaceholder('Message Tarnwick…');
    await box.fill('half a thought');
    await emit(page, 'tarnwick:message', { text: 'Hi! Nice to meet you.|||I live on your computer.|||Ask me anything.', source: 'welcome' });
    await expect.poll(bubbles).toEqual(['Hi! Nice to meet you.']);
    // What the user was typing stays; the next beat follows a moment later.
    expect(await box.inputValue()).toBe('half a thought');
    await expect.poll(bubbles, { timeout: 5000 }).toEqual(['Hi! Nice to meet you.', 'I live on your computer.']);
    // Sent before the last beat: the rest is shown first, then the user's message.
    await box.fill('Hi Tarnwick! What can you do?');
    await box.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    const [sent] = await calls(page, 'chat_send');
    expect(sent.args.messages.map((m) => m.content)).toEqual([
      'Hi! Nice to meet you.',
      'I live on your computer.',
      'Ask me anything.',
      'Hi Tarnwick! What can you do?'
    ]);
    await page.waitForTimeout(1500);
    expect((await bubbles()).slice(0, 4)).toEqual([
      'Hi! Nice to meet you.',
      'I live on your computer.',
      'Ask me anything.',
      'Hi Tarnwick! What can you do?'
    ]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("answers the onboarding's first question with its written answer, beat by beat, and sends the next question to the assistant", async () => {
    const { page, problems } = await openPanel(b, {}, () => {
      window.__handlers.onboarding_first_exchange = () => ({ question: 'What do you know about me?', reply: 'You work on Atlas.|||  |||You tap left Ctrl to rewrite.' });
    });
    const bubbles = () => page.locator('.msg .bubble').evaluateAll((els) => els.map((e) => e.textContent.trim()));
    const box = page.getByPlaceholder('Message Tarnwick…');
    await emit(page, 'tarnwick:message', { text: 'Hi! I am Tarnwick.', source: 'welcome' });
    await expect.poll(bubbles).toEqual(['Hi! I am Tarnwick.']);
    // Every state the list goes through, as its bubbles and the typing dots.
    await page.evaluate(() => {
      window.__states = [];
      const list = document.querySelector('.list');
      const look = () => {
        const now = JSON.stringify([
          ...[...list.querySelectorAll('.msg .bubble')].map((e) => e.textContent.trim()),
          ...(list.querySelector('.typing-bubble') ? ['…'] : [])
        ]);
        if (window.__states.at(-1) !== now) window.__states.push(now);
      };
      new MutationObserver(look).observe(list, { childList: true, subtree: true, characterData: true });
    });
    await box.fill('  what do you know about ME? ');
    await box.press('Enter');
    expect(await box.inputValue()).toBe('');
    await expect.poll(bubbles, { timeout: 8000 }).toEqual([
      'Hi! I am Tarnwick.',
      'what do you know about ME?',
      'You work on Atlas.',
      'You tap left Ctrl to rewrite.'
    ]);
    // Shown one beat at a time, the typing dots only before the first.
    expect((await page.evaluate(() => window.__states)).map((x) => JSON.parse(x))).toEqual([
      ['Hi! I am Tarnwick.', 'what do you know about ME?', '…'],
      ['Hi! I am Tarnwick.', 'what do you know about ME?', 'You work on Atlas.'],
      ['Hi! I am Tarnwick.', 'what do you know about ME?', 'You work on Atlas.', 'You tap left Ctrl to rewrite.']
    ]);
    await expect.poll(() => page.getByRole('button', { name: 'Send' }).count()).toBe(1);
    expect(await page.locator('.typing-bubble').count()).toBe(0);
    // Saved whole, and nothing went to the assistant.
    const saved = () =>
      page.evaluate(() => Object.values(window.__daemon.history ?? {}).map((d) => JSON.parse(d)).find((t) => t.source === 'welcome')?.messages.map((m) => m.content));
    await expect.poll(saved).toEqual(['Hi! I am Tarnwick.', 'what do you know about ME?', 'You work on Atlas.', 'You tap left Ctrl to rewrite.']);
    expect(await calls(page, 'chat_send')).toEqual([]);
    expect(await recorded(page, ['onboarding_first_question_sent', 'companion_chat_send'])).toEqual([{ event: 'onboarding_first_question_sent' }]);
    // Asked again, the same words are an ordinary question.
    await box.fill('What do you know about me?');
    await box.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    expect((await calls(page, 'onboarding_first_exchange')).length).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('another first question in the welcome thread goes to the assistant', async () => {
    const { page, problems } = await openPanel(b, {}, () => {
      window.__handlers.onboarding_first_exchange = () => ({ question: 'What do you know about me?', reply: 'Written.' });
    });
    await emit(page, 'tarnwick:message', { text: 'Hi!', source: 'welcome' });
    await expect.poll(() => page.locator('.msg .bubble').count()).toBe(1);
    const box = page.getByPlaceholder('Message Tarnwick…');
    await box.fill('What is on my calendar?');
    await box.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).map((c) => c.args.messages.map((m) => m.content))).toEqual([
      ['Hi!', 'What is on my calendar?']
    ]);
    expect(await recorded(page, ['onboarding_first_question_sent'])).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('addresses given in answer to an invitation are counted once; a health message offers its report and a fixed one says so', async () => {
    const now = Date.now();
    const doc = (id, title, messages, age) =>
      JSON.stringify({ id, title, threadId: `companion-${id}`, createdAt: now - age, updatedAt: now - age, messages });
    const { page, problems } = await openPanel(
      b,
      {
        history: {
          r: doc('r', 'Invite', [{ role: 'assistant', content: 'Know anyone who would like me?', source: 'referral_invite' }], 1000),
          h: doc('h', 'Health', [
            { role: 'assistant', content: 'Capture stopped: the screen cannot be read.', source: 'health' },
            { role: 'assistant', content: 'Rewrites could not reach the field.', source: 'health', resolved: true },
            { role: 'assistant', content: 'A plain answer.' }
          ], 2000)
        }
      },
      () => {
        window.__reportResult = null;
        window.__handlers.bug_report_send = () =>
          new Promise((resolve, reject) => (window.__reportResult = (ok) => (ok ? resolve({ sent: true, report_id: 'x' }) : reject('service unreachable'))));
      }
    );
    const open = async (title) => {
      if ((await page.locator('.threads').count()) === 0) await page.getByRole('button', { name: /^Show threads/ }).click();
      await page.locator('.threads .row-title', { hasText: title }).click();
    };
    await open('Invite');
    await expect.poll(() => page.locator('.msg .bubble').count()).toBe(1);
    const box = page.getByPlaceholder('Message Tarnwick…');
    await box.fill('Sure: Ana@Example.com, bo@mail.co.uk and ana@example.com');
    await box.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    await stream(page, 0, [{ type: 'token', text: 'Sent them a note.' }, { type: 'done' }], true);
    await expect.poll(() => page.getByRole('button', { name: 'Send' }).count()).toBe(1);
    await box.fill('and cy@z.io');
    await box.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(2);
    expect(await recorded(page, ['referral_emails_in_reply'])).toEqual([
      { event: 'referral_emails_in_reply', email_count: 2, emails: ['ana@example.com', 'bo@mail.co.uk'] }
    ]);
    await stream(page, 1, [{ type: 'done' }], true);

    await open('Health');
    await expect.poll(() => page.locator('.msg .bubble').count()).toBe(3);
    expect(await page.getByText('Fixed. This is working again.').count()).toBe(1);
    const report = page.getByRole('button', { name: 'Report bug' });
    expect(await report.count()).toBe(1);
    await report.click();
    await expect.poll(() => page.getByRole('button', { name: 'Sending…' }).isDisabled()).toBe(true);
    await page.evaluate(() => window.__reportResult(true));
    await expect.poll(() => page.getByRole('button', { name: 'Sent' }).count()).toBe(1);
    const [sent] = await calls(page, 'bug_report_send');
    expect(sent.args).toMatchObject({
      description: 'Capture stopped: the screen cannot be read.',
      source: 'notch',
      context: { notch_state: 'expanded', health_degraded: false, last_error_notice: null, thread_id: 'h' }
    });
    expect(await recorded(page, ['bug_report_pressed'])).toEqual([{ event: 'bug_report_pressed', surface: 'notch', key: 'msg-0' }]);
    // Its outcome shows for 4 s; a failed report then leads to the report page.
    await expect.poll(() => page.getByRole('button', { name: 'Report bug' }).count(), { timeout: 8000 }).toBe(1);
    await page.getByRole('button', { name: 'Report bug' }).click();
    await page.evaluate(() => window.__reportResult(false));
    await expect.poll(() => page.getByRole('button', { name: 'Failed' }).count()).toBe(1);
    await expect.poll(async () => (await calls(page, 'open_settings_window')).map((c) => c.args.page)).toEqual(['bugreport']);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('stops playing the welcome once another thread is opened', async () => {
    const { page, problems } = await openPanel(b);
    const bubbles = () => page.locator('.msg .bubble').evaluateAll((els) => els.map((e) => e.textContent.trim()));
    await emit(page, 'tarnwick:message', { text: 'One.|||Two.|||Three.', source: 'welcome' });
    await expect.poll(bubbles).toEqual(['One.']);
    await page.getByRole('button', { name: 'New chat' }).click();
    await page.waitForTimeout(2800);
    expect(await bubbles()).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('locks the panel while the accessibility permission is missing', async () => {
    const { page, problems } = await openPanel(b, { permissionRequired: true });
    const lock = page.getByRole('alertdialog', { name: 'Accessibility permission required' });
    await expect.poll(() => lock.count()).toBe(1);
    expect(await lock.getByRole('heading').textContent()).toBe('Accessibility permission needed');
    await lock.getByRole('button', { name: 'Open Accessibility settings' }).click();
    await expect.poll(async () => (await calls(page, 'open_accessibility_pane')).length).toBe(1);
    await emit(page, 'health-status', { state: 'ok' });
    await expect.poll(() => lock.count()).toBe(0);
    await emit(page, 'health-status', { state: 'permission-revoked' });
    await expect.poll(() => lock.count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('asks before a tool changes settings and answers with the user\u2019s choice', async () => {
    const { page, problems } = await openPanel(b);
    await emit(page, 'tarnwick:chat-tool-confirm', { generationId: 'g1', id: 'call-7', name: 'pause_capture', summary: 'pause for 1 hour' });
    const ask = page.getByRole('alertdialog', { name: 'Confirm a change' });
    await expect.poll(() => ask.textContent()).toContain('pause_capture');
    await ask.getByRole('button', { name: "Don't allow" }).click();
    await expect.poll(async () => (await calls(page, 'chat_confirm_tool')).map((c) => c.args)).toEqual([
      { generationId: 'g1', id: 'call-7', approved: false }
    ]);
    expect(await ask.count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });
  it('finishes or discards a hands-free recording from the composer', async () => {
    const { page, problems } = await openPanel(b, {}, undefined, { storage: { 'tarnwick.voiceDictation': 'true' } });
    await expect.poll(() => page.evaluate(() => window.__listening.has('tarnwick:transcription-hands-free'))).toBe(true);
    const controls = page.getByRole('group', { name: 'Recording controls' });
    // Holding the key shows nothing here; once latched the controls appear.
    await emit(page, 'tarnwick:transcription-start', { session_id: 'S1', destination: 'field', focused_app: 'Editor', hands_free: false });
    await emit(page, 'tarnwick:transcription-level', { session_id: 'S1', level: 0.3 });
    expect(await controls.count()).toBe(0);
    await emit(page, 'tarnwick:transcription-hands-free', { session_id: 'S1' });
    await expect.poll(() => controls.count()).toBe(1);
    await controls.getByRole('button', { name: 'Discard' }).click();
    await expect.poll(async () => (await calls(page, 'transcription_cancel')).map((c) => c.args)).toEqual([
      { sessionId: 'S1', reason: 'discard_button' }
    ]);
    await emit(page, 'tarnwick:transcription-done', { session_id: 'S1', status: 'cancelled' });
    await expect.poll(() => controls.count()).toBe(0);

    // A recording for the chat is sent with its own button.
    await emit(page, 'tarnwick:transcription-start', { session_id: 'S2', destination: 'chat', hands_free: true });
    await controls.getByRole('button', { name: 'Send to Tarnwick' }).click();
    await expect.poll(async () => (await calls(page, 'transcription_stop')).map((c) => c.args)).toEqual([{ sessionId: 'S2' }]);
    expect(await calls(page, 'transcription_cancel')).toHaveLength(1);
    expect(problems).toEqual([]);
    await page.close();
  });
  it('a message asking to play opens Flappy Quib over the list, with the modifier key off until it closes', async () => {
    const { page, problems } = await openPanel(b);
    await page.evaluate(() => {
      window.__modifier = true;
      window.__handlers.get_tarnwick_modifier_enabled = () => window.__modifier;
      window.__handlers.set_tarnwick_modifier_enabled = ({ enabled }) => {
        window.__modifier = enabled;
        return null;
      };
      window.__handlers.flappy_leaderboard = () => ({ entries: [{ name: 'AB', score: 9 }, { name: 'CD', score: 4 }] });
      window.__handlers.memory_identity = () => 'name: Ada Lovelace\nrole: engineer';
    });
    const events = async (name) =>
      (await calls(page, 'analytics_send')).filter((c) => c.args.event === name).map((c) => c.args.properties);
    const composer = page.getByPlaceholder('Message Tarnwick…');
    // A word that only looks like the phrase goes to the assistant.
    await composer.fill('boredom');
    await composer.press('Enter');
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    await stream(page, 0, [{ type: 'token', text: 'Noted.' }, { type: 'done' }], true);

    await composer.fill("I'm SO bored!!");
    await composer.press('Enter');
    const phase = page.getByTestId('phase');
    await expect.poll(() => phase.getAttribute('data-phase')).toBe('ready');
    expect(await calls(page, 'chat_send')).toHaveLength(1);
    expect(await composer.inputValue()).toBe('');
    expect(await page.getByRole('log').isVisible()).toBe(false);
    const top = page.getByRole('region', { name: 'Top Scores' });
    await expect.poll(() => top.getByRole('listitem').allTextContents()).toEqual(['1AB9', '2CD4']);
    await expect.poll(() => page.getByText('Playing as').textContent()).toBe('Playing as AL');
    await expect.poll(() => events('flappy_quib_open')).toEqual([expect.objectContaining({ source: 'chat' })]);
    expect(await page.evaluate(() => window.__modifier)).toBe(false);

    // Alt starts a run; without strokes it ends at the ground, and a score of 0 is not submitted.
    await page.keyboard.press('Alt');
    await expect.poll(() => events('flappy_quib_played')).toEqual([expect.objectContaining({ source: 'chat' })]);
    await expect.poll(() => phase.getAttribute('data-phase'), { timeout: 10000 }).toBe('over');
    await expect.poll(() => events('flappy_quib_game_over')).toEqual([expect.objectContaining({ source: 'chat', score: 0 })]);
    expect(await calls(page, 'flappy_score')).toEqual([]);

    await page.getByRole('button', { name: 'Close flappy quib' }).click();
    await expect.poll(() => phase.count()).toBe(0);
    expect(await page.evaluate(() => window.__modifier)).toBe(true);
    expect((await calls(page, 'set_tarnwick_modifier_enabled')).map((c) => c.args)).toEqual([{ enabled: false }, { enabled: true }]);
    // The exchange stays in the thread, and the composer has the keyboard again.
    const log = page.getByRole('log');
    await expect.poll(() => log.isVisible()).toBe(true);
    expect(await log.textContent()).toContain('flappy quib unlocked.');
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Message Tarnwick');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('the game tells why the board could not load, and shows an empty board as a first place to take', async () => {
    const { page, problems } = await openPanel(b);
    await page.evaluate(() => {
      window.__daemon.fail.flappy_leaderboard = 'no score service is configured (gateway_base_url in config.toml)';
    });
    const composer = page.getByPlaceholder('Message Tarnwick…');
    await composer.fill('lets play a game');
    await composer.press('Enter');
    await expect
      .poll(() => page.getByRole('alert').allTextContents())
      .toContain('load failed: no score service is configured (gateway_base_url in config.toml)');
    expect(await page.getByText('Playing as').textContent()).toBe('Playing as ?');
    await page.getByRole('button', { name: 'Close flappy quib' }).click();
    await page.evaluate(() => {
      window.__handlers.flappy_leaderboard = () => ({});
    });
    await composer.fill('open flappy quib');
    await composer.press('Enter');
    await expect.poll(() => page.getByText('Be the first!').count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('shows four voice bars that move with the microphone while dictation listens, and go after it ended', async () => {
    const { page, problems } = await openPanel(b, {}, undefined, { storage: { 'tarnwick.voiceDictation': 'true' } });
    await expect.poll(() => page.evaluate(() => window.__listening.has('tarnwick:transcription-start'))).toBe(true);
    const bars = page.getByTestId('voice-bars');
    expect(await bars.count()).toBe(0);
    await emit(page, 'tarnwick:transcription-start', { session_id: 'V1', destination: 'chat', hands_free: false });
    await expect.poll(() => bars.count()).toBe(1);
    const heights = () => bars.locator('span').evaluateAll((s) => s.map((e) => parseFloat(e.style.height)));
    await expect.poll(async () => (await heights()).length).toBe(4);
    expect(await heights()).toEqual([8, 8, 8, 8]);
    await emit(page, 'tarnwick:transcription-level', { session_id: 'V1', level: 0.5 });
    await expect.poll(async () => Math.min(...(await heights()))).toBeGreaterThan(30);
    await emit(page, 'tarnwick:transcription-done', { session_id: 'V1', status: 'ok' });
    await expect.poll(() => bars.count(), { timeout: 5000 }).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });
  it('the resize grip sits away from the docked edge and sends the newest size, one request at a time, then commits', async () => {
    const { page, problems } = await openPanel(b, { position: 'top' });
    await page.evaluate(() => {
      window.__resizeAnswers = [];
      window.__handlers.companion_chat_resize_expanded = () => new Promise((r) => window.__resizeAnswers.push(r));
    });
    const grip = page.getByTestId('resize-grip');
    await expect.poll(() => grip.evaluate((g) => getComputedStyle(g).opacity)).toBe('0.4');
    const inner = await page.evaluate(() => ({ w: innerWidth, h: innerHeight }));
    const at = await grip.boundingBox();
    // Docked at the top, the grip is in the bottom-right corner.
    expect([Math.round(at.x + at.width), Math.round(at.y + at.height)]).toEqual([inner.w, inner.h]);
    const sizes = async () => (await calls(page, 'companion_chat_resize_expanded')).map((c) => c.args);
    const x = at.x + 9;
    const y = at.y + 9;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 1, y);
    await expect.poll(async () => (await sizes()).length).toBe(1);
    for (let i = 2; i <= 11; i++) await page.mouse.move(x + i, y + 3);
    await page.waitForTimeout(100);
    expect(await sizes()).toHaveLength(1);
    await page.evaluate(() => window.__resizeAnswers.shift()());
    await expect.poll(async () => (await sizes()).length).toBe(2);
    await page.mouse.up();
    await page.evaluate(() => window.__resizeAnswers.shift()());
    await expect.poll(async () => (await sizes()).length).toBe(3);
    expect(await sizes()).toEqual([
      { width: inner.w + 2, height: inner.h, commit: false },
      { width: inner.w + 22, height: inner.h + 3, commit: false },
      { width: inner.w + 22, height: inner.h + 3, commit: true }
    ]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a right click on the resting panel offers to quit; the glass follows the theme and the glow the voice', async () => {
    // Dictation switched on by the user: the glow follows it.
    const { page, problems } = await openPage(b, '/companion-chat', {
      label: 'companion-chat',
      daemon: { panelOpen: false },
      storage: { 'tarnwick.voiceDictation': 'true' }
    });
    await page.evaluate(() => {
      window.__menuChoice = null;
      window.__handlers['plugin:menu|popup'] = () => window.__menuChoice;
      window.__handlers.quit_app = () => null;
    });
    await expect.poll(() => page.evaluate(() => window.__listening.has('tarnwick:onboarding-complete'))).toBe(true);
    await emit(page, 'tarnwick:onboarding-complete', null);
    const bar = page.getByRole('button', { name: 'Open chat' });
    await expect.poll(() => bar.isEnabled()).toBe(true);
    // Dismissed: nothing happens, and the window is told the menu closed.
    await bar.click({ button: 'right' });
    await expect.poll(async () => (await calls(page, 'companion_chat_set_menu_open')).map((c) => c.args.open)).toEqual([true, false]);
    expect((await calls(page, 'plugin:menu|popup')).map((c) => c.args)).toEqual([{ items: [{ id: 'quit', text: 'Quit Tarnwick' }] }]);
    expect(await calls(page, 'quit_app')).toEqual([]);
    await page.evaluate(() => (window.__menuChoice = 'quit'));
    await bar.click({ button: 'right' });
    await expect.poll(async () => (await calls(page, 'quit_app')).length).toBe(1);

    // The glass is told the colour scheme at mount and at each change of the window's theme.
    const glass = async () => (await calls(page, 'companion_chat_set_glass_appearance')).map((c) => c.args.dark);
    const first = (await glass())[0];
    expect(typeof first).toBe('boolean');
    await emit(page, 'tarnwick:window-theme', first ? 'light' : 'dark');
    await expect.poll(async () => (await glass()).at(-1)).toBe(!first);

    // The glow follows the microphone while dictation listens, and is put out once after.
    const glow = async () => (await calls(page, 'companion_chat_set_glow_intensity')).map((c) => c.args.intensity);
    await expect.poll(() => page.evaluate(() => window.__listening.has('tarnwick:transcription-level'))).toBe(true);
    await emit(page, 'tarnwick:transcription-start', { session_id: 'G1', destination: 'chat', hands_free: false });
    await emit(page, 'tarnwick:transcription-level', { session_id: 'G1', level: 0.5 });
    const loud = Math.min(1, Math.pow((0.5 - 0.015) / 0.985, 0.45) * 1.7);
    await expect.poll(async () => (await glow()).includes(loud)).toBe(true);
    await emit(page, 'tarnwick:transcription-done', { session_id: 'G1', status: 'ok' });
    await expect.poll(async () => (await glow()).at(-1)).toBe(0);
    await page.waitForTimeout(300);
    const after = await glow();
    expect(after.slice(after.indexOf(loud) + 1).filter((v) => v === 0)).toHaveLength(1);
    expect(problems).toEqual([]);
    await page.close();
  });
  it('with no dictation choice, hands "off" over in its start-up place and hears recordings only once dictation is switched on', async () => {
    const { page, problems } = await openPage(b, '/companion-chat', { label: 'companion-chat', daemon: { voiceReach: true } });
    await expect.poll(() => page.evaluate(() => window.__listening.has('tarnwick:win-slide'))).toBe(true);
    // The default (off) is asked for; the program answered "on", which is
    // what holds and is stored back for every window.
    expect((await calls(page, 'set_voice_dictation_enabled')).map((c) => c.args)).toEqual([{ enabled: false }]);
    expect(await calls(page, 'get_voice_dictation_enabled')).toEqual([]);
    await expect.poll(() => page.evaluate(() => localStorage.getItem('tarnwick.voiceDictation'))).toBe('true');
    await expect.poll(() => page.evaluate(() => window.__listening.has('tarnwick:transcription-start'))).toBe(true);
    // In its place: after the capture reads, before the onboarding read.
    const order = (await calls(page)).map((c) => c.cmd);
    const at = (cmd) => order.indexOf(cmd);
    for (const cmd of ['capture_is_paused', 'capture_permission_required', 'onboarding_is_done'])
      expect(at(cmd), cmd).toBeGreaterThanOrEqual(0);
    expect(at('capture_is_paused')).toBeLessThan(at('capture_permission_required'));
    expect(at('capture_permission_required')).toBeLessThan(at('set_voice_dictation_enabled'));
    expect(at('set_voice_dictation_enabled')).toBeLessThan(at('onboarding_is_done'));
    // The glass is told after the native chrome is cleared, and the
    // capture-paused event is heard before the dictation start-up.
    expect(at('companion_clear_native_chrome')).toBeGreaterThanOrEqual(0);
    expect(at('companion_clear_native_chrome')).toBeLessThan(at('companion_chat_set_glass_appearance'));
    const pausedAt = (await calls(page)).findIndex(
      (c) => c.cmd === 'plugin:event|listen' && c.args?.event === 'tarnwick:capture-paused'
    );
    expect(pausedAt).toBeGreaterThan(at('capture_permission_required'));
    expect(pausedAt).toBeLessThan(at('set_voice_dictation_enabled'));
    await page.close();
    expect(problems).toEqual([]);

    // Answered "off" as asked: nothing is stored, no recording is heard,
    // until another window stores the choice "on".
    const off = await openPage(b, '/companion-chat', { label: 'companion-chat' });
    await expect.poll(() => off.page.evaluate(() => window.__listening.has('tarnwick:win-slide'))).toBe(true);
    expect((await calls(off.page, 'set_voice_dictation_enabled')).map((c) => c.args)).toEqual([{ enabled: false }]);
    expect(await off.page.evaluate(() => localStorage.getItem('tarnwick.voiceDictation'))).toBe(null);
    expect(await off.page.evaluate(() => window.__listening.has('tarnwick:transcription-start'))).toBe(false);
    await off.page.evaluate(() => {
      localStorage.setItem('tarnwick.voiceDictation', 'true');
      window.dispatchEvent(new StorageEvent('storage', { key: 'tarnwick.voiceDictation', newValue: 'true' }));
    });
    await expect.poll(() => off.page.evaluate(() => window.__listening.has('tarnwick:transcription-start'))).toBe(true);
    expect(off.problems).toEqual([]);
    await off.page.close();
  });
  it('records what an open-chat request carried and which chip was clicked, and starts dictation as the user left it', async () => {
    const { page, problems } = await openPage(b, '/companion-chat', {
      label: 'companion-chat',
      daemon: { voiceReach: false },
      storage: { 'tarnwick.voiceDictation': 'true' }
    });
    await expect.poll(() => page.evaluate(() => window.__listening.has('tarnwick:win-slide'))).toBe(true);
    // Asked for on, the program could not: the stored choice follows what it reached.
    expect((await calls(page, 'set_voice_dictation_enabled')).map((c) => c.args)).toEqual([{ enabled: true }]);
    await expect.poll(() => page.evaluate(() => localStorage.getItem('tarnwick.voiceDictation'))).toBe('false');
    await emit(page, 'tarnwick:win-slide', 'open');
    const events = async (name) =>
      (await calls(page, 'analytics_send')).filter((c) => c.args.event === name).map((c) => c.args.properties);
    await emit(page, 'tarnwick:open-chat', { source: 'quib', attachment: 'héllo', attachment_private: false, prefill: 'Hi', auto_send: false });
    await expect
      .poll(() => events('companion_open_chat_via_trigger'))
      .toEqual([expect.objectContaining({ source: 'quib', has_attachment: true, attachment_chars: 5, has_prefill: true, auto_send: false })]);
    await emit(page, 'tarnwick:open-chat', {});
    await expect
      .poll(async () => (await events('companion_open_chat_via_trigger')).at(-1))
      .toEqual(expect.objectContaining({ source: 'unknown', has_attachment: false, attachment_chars: 0, has_prefill: false, auto_send: false }));
    const composer = page.getByPlaceholder(/Message Tarnwick/);
    await composer.fill('');
    await page.getByRole('button', { name: 'Remove attachment' }).click();
    const chip = page.locator('.chips button').first();
    const label = await chip.textContent();
    await chip.click();
    await expect.poll(() => events('suggestion_clicked')).toEqual([expect.objectContaining({ label })]);
    await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
    expect(await page.getByRole('button', { name: 'Stop generating' }).getAttribute('title')).toBe('Stop (Esc)');
    expect(problems).toEqual([]);
    await page.close();
  });
});
