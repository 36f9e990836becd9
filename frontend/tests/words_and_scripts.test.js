import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls } from './browser.js';
import { standinMemory } from './standin_memory.js';
import { standinServices } from './standin_services.js';

// What a user reads on every page of the dashboard, on the screens people
// have, light and dark, with the background service up and with it down:
// never a settings key, a file name the user did not choose, the address
// of the program's own loopback API or an HTTP library's error; and the
// page shown is in view in the sidebar. Then text in right-to-left scripts
// in the chat, the wiki and About you, and dates in the desktop's locale.

if (!haveChromium) console.warn(`word page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

// The dashboard's window on a 1366 x 768 and on a 1280 x 720 screen (the
// work area less the window's margins; the program sizes it so).
const WINDOWS = [
  { screen: '1366x768', width: 1120, height: 720 },
  { screen: '1280x720', width: 1120, height: 672 }
];

// What no text on a page may hold.
const FORBIDDEN = [
  ['a settings key', /\b[a-z][a-z0-9]*(?:_[a-z0-9]+)+\b/],
  ['a file name', /\b[\w-]+\.(?:toml|json|jsonl|db|sqlite|xbel|log)\b/i],
  ['a loopback address', /\b(?:127\.0\.0\.1|localhost|\[::1\])(?::\d+)?\b/],
  ['an HTTP library error', /error sending request|connection refused|couldn'?t connect|failed to connect|os error \d+|\[connect\]|ECONN[A-Z]+|\bcurl\b/i]
];

// The daemon's commands failing as the HTTP client reports a daemon that
// is down, every one of them, every time.
const DOWN = 'error sending request for url (http://127.0.0.1:41233/wiki/list) [connect]: Connection refused (os error 111)';
function daemonDown() {
  const local = /^(plugin:|settings_|e2e_|analytics_|frontend_log|get_reduce_visual_effects|model_access|help_links|daemon_service_status|settings_notes|auth_status|open_settings|close_settings|quit_app)/;
  const h = window.__handlers;
  for (const name of Object.keys(h)) {
    if (local.test(name)) continue;
    h[name] = () => {
      throw 'error sending request for url (http://127.0.0.1:41233/wiki/list) [connect]: Connection refused (os error 111)';
    };
  }
}

/** The texts a user reads on the page now: shown text, labels, titles and placeholders. */
function shownTexts(page) {
  return page.evaluate(() => {
    const out = [document.body.innerText];
    for (const e of document.querySelectorAll('[title], [placeholder], [aria-label]')) {
      if (e.closest('[hidden], [aria-hidden="true"]')) continue;
      for (const a of ['title', 'placeholder', 'aria-label']) if (e.getAttribute(a)) out.push(e.getAttribute(a));
    }
    return out.join('\n');
  });
}

// Names a user does use: the bridge's command, which the MCP page and the
// release notes give to paste into an AI app, and the file of a chat
// export, which the user picks on Import memory.
const USED_BY_USERS = /\btarnwick_mcp\b|\bconversations\.json\b/g;

function offences(all) {
  const text = all.replace(USED_BY_USERS, '');
  const found = [];
  for (const [what, re] of FORBIDDEN) {
    const m = re.exec(text);
    if (m) found.push(`${what}: "${m[0]}" in "${text.slice(Math.max(0, m.index - 60), m.index + m[0].length + 60).replace(/\s+/g, ' ')}"`);
  }
  return found;
}

describe.skipIf(!haveChromium)('words and scripts', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  const nav = (page) => page.locator('nav .nav-item');

  for (const win of WINDOWS) {
    for (const scheme of ['light', 'dark']) {
      for (const down of [false, true]) {
        it(`${win.screen}, ${scheme}, the service ${down ? 'down' : 'up'}: every page speaks in words and the page shown is in view`, async () => {
          const { page, problems } = await openPage(b, '/settings', {
            // The user's own model endpoint is theirs to name, wherever it runs.
            daemon: { pendingPage: 'home', mem: {}, svc: {}, destinations: { model: { route: 'own_endpoint', address: 'https://models.example.org/v1' }, transcription: null } },
            more: down ? [standinMemory, standinServices, daemonDown] : [standinMemory, standinServices]
          });
          await page.setViewportSize({ width: win.width, height: win.height });
          await page.emulateMedia({ colorScheme: scheme });
          await expect.poll(() => page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe(scheme);
          await expect.poll(() => nav(page).count()).toBeGreaterThan(15);
          const titles = await nav(page).allTextContents();
          const bad = [];
          for (const title of titles) {
            await page.locator('nav .nav-item', { hasText: title }).first().click();
            await expect.poll(() => page.locator('nav .nav-item.active').textContent(), { timeout: 10000 }).toBe(title);
            // Its reads answered (or failed) and said so.
            await page.waitForTimeout(down ? 700 : 300);
            for (const o of offences(await shownTexts(page))) bad.push(`${title}: ${o}`);
          }
          expect(bad).toEqual([]);

          // A page asked for from outside the dashboard (the tray's "Report
          // a bug", a link to the release notes) is shown in the sidebar,
          // whatever lies below its fold.
          for (const target of ['releasenotes', 'bugreport', 'home', 'tutorials']) {
            await page.evaluate((p) => window.__TARNWICK__.emit('tarnwick:open-settings', { page: p }), target);
            await expect.poll(() => page.locator('nav .nav-item.active').getAttribute('data-page')).toBe(target);
            await expect
              .poll(() =>
                page.evaluate(() => {
                  const list = document.querySelector('nav.nav-list').getBoundingClientRect();
                  const item = document.querySelector('nav .nav-item.active').getBoundingClientRect();
                  return item.top >= list.top - 1 && item.bottom <= list.bottom + 1 && item.bottom <= window.innerHeight;
                })
              )
              .toBe(true);
          }
          if (!down) expect(problems).toEqual([]);
          await page.close();
        }, 120000);
      }
    }
  }

  it('with the service down the wiki says so in words, keeps the detail behind "Details", and claims no empty wiki', async () => {
    const { page } = await openPage(b, '/settings', { daemon: { pendingPage: 'wiki', mem: {} }, more: [standinMemory, daemonDown] });
    const error = page.getByTestId('wiki-error');
    await expect.poll(() => error.textContent()).toBe(
      "Tarnwick's background service isn't answering, so it couldn't load your wiki pages. Try again in a moment."
    );
    const detail = page.getByTestId('wiki-error-detail');
    expect(await detail.evaluate((d) => d.open)).toBe(false);
    expect(await detail.locator('.problem-detail-text').textContent()).toBe(DOWN);
    expect(await page.getByText('Pages appear here as Tarnwick learns about your work.').count()).toBe(0);
    // The user opens it: the detail is there to copy into a report.
    await detail.locator('summary').click();
    await expect.poll(() => detail.locator('.problem-detail-text').isVisible()).toBe(true);
    await page.close();
  });

  describe('right-to-left text', () => {
    const HEBREW = 'שלום, מה שלומך היום?';
    const ARABIC = 'مرحبا، كيف حالك اليوم؟';
    const rtl = (loc) => loc.evaluate((e) => e.matches(':dir(rtl)'));
    // Where the element's text starts: its right edge for right-to-left
    // text (within a few pixels of the box's inner right edge).
    const hugsRight = (loc) =>
      loc.evaluate((e) => {
        const range = document.createRange();
        range.selectNodeContents(e);
        const text = range.getBoundingClientRect();
        const box = e.getBoundingClientRect();
        const pad = parseFloat(getComputedStyle(e).paddingRight) || 0;
        return Math.abs(box.right - pad - text.right) <= 4;
      });

    it('the chat lays out Hebrew and Arabic from the right, in the composer and in the bubbles, beside English', async () => {
      const { page, problems } = await openPage(b, '/companion-chat', { label: 'companion-chat', daemon: { panelOpen: true } });
      await expect.poll(() => page.locator('.expanded.visible').count(), { timeout: 15000 }).toBe(1);
      const box = page.getByPlaceholder('Message Tarnwick…');
      await box.fill(HEBREW);
      expect(await rtl(box)).toBe(true);
      await box.fill('Hello there');
      expect(await rtl(box)).toBe(false);
      await box.fill(HEBREW);
      await box.press('Enter');
      await expect.poll(async () => (await calls(page, 'chat_send')).length).toBe(1);
      await page.evaluate((a) => {
        window.__daemon.stream(0, [{ type: 'token', text: `${a}\n\nAnd a line in English.` }, { type: 'done', output_tokens: 5 }], true);
      }, ARABIC);
      const user = page.locator('.msg.user .bubble p').first();
      await expect.poll(() => user.textContent()).toBe(HEBREW);
      expect(await rtl(user)).toBe(true);
      expect(await hugsRight(user)).toBe(true);
      const answer = page.locator('.msg.assistant .bubble p');
      await expect.poll(() => answer.count()).toBe(2);
      expect(await rtl(answer.nth(0))).toBe(true);
      expect(await rtl(answer.nth(1))).toBe(false);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('the wiki lays out an Arabic title and summary from the right, its full stop at their end', async () => {
      const wikiPages = [
        { slug: 'cairo', title: 'القاهرة', type: 'topic', summary: 'مدينة كبيرة على نهر النيل.' },
        { slug: 'ada', title: 'Ada Lovelace', type: 'person', summary: 'Works on Atlas.' }
      ];
      const wiki = {
        cairo: {
          page: { slug: 'cairo', title: 'القاهرة', page_type: 'topic', summary: 'مدينة كبيرة على نهر النيل.', body: '', aliases: [], links: [], mention_count: 3 },
          draft_body: `${ARABIC}\n- ${HEBREW}`,
          corrections: '',
          revision: 1,
          pinned: false,
          sources: [],
          history: []
        }
      };
      const { page, problems } = await openPage(b, '/settings', { daemon: { pendingPage: 'wiki', mem: { wikiPages, wiki } }, more: standinMemory });
      const summaries = page.locator('.entry-summary');
      await expect.poll(() => summaries.count()).toBe(2);
      expect(await rtl(summaries.nth(0))).toBe(true);
      expect(await hugsRight(summaries.nth(0))).toBe(true);
      expect(await rtl(summaries.nth(1))).toBe(false);
      expect(await rtl(page.locator('.entry-title').nth(0))).toBe(true);
      await page.locator('.entry', { hasText: 'القاهرة' }).click();
      const summary = page.locator('.summary');
      await expect.poll(() => summary.textContent()).toBe('مدينة كبيرة على نهر النيل.');
      expect(await rtl(summary)).toBe(true);
      expect(await hugsRight(summary)).toBe(true);
      expect(await rtl(page.locator('.body p').first())).toBe(true);
      expect(await rtl(page.locator('.body li').first())).toBe(true);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('About you edits a Hebrew profile from the right and shows what Tarnwick adds in words, not its headings', async () => {
      const identity = `(no identity file found)\n\n## Memory digest\n${ARABIC}\n`;
      const { page, problems } = await openPage(b, '/settings', { daemon: { pendingPage: 'identity', mem: { identity } }, more: standinMemory });
      const area = page.getByLabel('Identity profile');
      // No marker of a missing file and no digest in the user's own text.
      await expect.poll(() => page.getByTestId('identity-added').count()).toBe(1);
      expect(await area.inputValue()).toBe('');
      const added = page.getByTestId('identity-added');
      expect(await added.locator('h3').textContent()).toBe('What Tarnwick has gathered from your work');
      expect(await rtl(added.locator('.added-text'))).toBe(true);
      expect(await page.locator('main').innerText()).not.toContain('## Memory digest');
      expect(await page.locator('main').innerText()).not.toContain('no identity file');
      await area.fill(HEBREW);
      expect(await rtl(area)).toBe(true);
      await page.getByRole('button', { name: 'Save' }).click();
      await expect.poll(() => page.getByRole('status').textContent()).toContain('Saved');
      // What is saved is the user's text alone: the digest stays Tarnwick's.
      expect(await page.evaluate(() => window.__daemon.mem.identity)).toBe(HEBREW);
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  it("dates follow the desktop's locale for them, not the page's language", async () => {
    const wikiPages = [{ slug: 'ada', title: 'Ada Lovelace', type: 'person', summary: '' }];
    const captured = Math.floor(new Date(2027, 0, 2, 16, 5, 9).getTime() / 1000);
    const wiki = {
      ada: {
        page: { slug: 'ada', title: 'Ada Lovelace', page_type: 'person', summary: '', body: '', aliases: [], links: [], mention_count: 1 },
        draft_body: '',
        corrections: '',
        revision: 1,
        pinned: false,
        sources: [{ app: 'Slack', captured_at: captured, url: '', content: 'Ada: shipping Friday' }],
        history: []
      }
    };
    const german = () => {
      window.__TARNWICK__.timeLocale = 'de_DE.UTF-8';
    };
    for (const [locale, want] of [
      [german, 'Slack · 2.1.2027, 16:05:09'],
      [null, `Slack · ${new Date(captured * 1000).toLocaleString()}`]
    ]) {
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'wiki', mem: { wikiPages, wiki } },
        more: locale ? [standinMemory, locale] : standinMemory
      });
      await page.locator('.entry', { hasText: 'Ada Lovelace' }).click();
      await expect.poll(() => page.locator('details summary', { hasText: 'Slack' }).textContent()).toBe(want);
      expect(problems).toEqual([]);
      await page.close();
    }
  });
});
