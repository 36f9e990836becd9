import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, holdClock, calls } from './browser.js';
import { standinMemory } from './standin_memory.js';
import { standinServices } from './standin_services.js';

// Run in the page from its start: the map draws each label as an image made
// once per text; this notes the text written into each such image and
// where (CSS pixels of the image), so a test can tell which label a frame
// copies and where it lands.
function recordLabelImages() {
  const made = (window.__labelImages = new WeakMap());
  const C = CanvasRenderingContext2D.prototype;
  const text = C.fillText;
  C.fillText = function (t, x, y, ...rest) {
    if (this.canvas.getAttribute?.('aria-label') !== 'Memory map') made.set(this.canvas, { t, x, y });
    return text.call(this, t, x, y, ...rest);
  };
}

if (!haveChromium) console.warn(`memory page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

const pad = (n) => String(n).padStart(2, '0');
const day = (k) => {
  const d = new Date();
  d.setDate(d.getDate() - k);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};
const hourTs = (k, h) => {
  const d = new Date();
  d.setDate(d.getDate() - k);
  d.setHours(h, 0, 0, 0);
  return Math.floor(d.getTime() / 1000);
};

/** Opens the dashboard on a page with the memory stand-in. */
function open(b, pendingPage, mem = {}, extra = {}) {
  return openPage(b, '/settings', { daemon: { pendingPage, mem, ...extra }, more: standinMemory });
}

describe.skipIf(!haveChromium)('memory pages', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  describe('home', () => {
    const usage = {
      daemon_reachable: true,
      rewrites_total: 40,
      chats_total: 7,
      voice_notes_total: 1,
      edits_total: 2,
      mcp_calls_total: 0,
      current_streak: 3,
      day_counts: [
        { d: day(0), n: 5, rewrites: 3, chats: 2 },
        { d: day(3), n: 100, rewrites: 90, chats: 10 },
        { d: day(40), n: 1, rewrites: 1 }
      ]
    };

    it('shows the range totals, heat map, ranking and a to-do list from the daemon', async () => {
      const loops = Array.from({ length: 7 }, (_, i) => ({
        loop_id: `L${i}`,
        kind: 'promise',
        summary: `Send the deck ${i}`,
        explanation: i === 0 ? 'Send the deck 0!' : 'Promised in the standup',
        evidence: i === 0 ? 'I will send the deck' : '',
        source: { app: 'Firefox', url: 'https://mail.google.com/mail/u/0', window_title: 'Inbox', captured_at: Math.floor(Date.now() / 1000) - 7200 },
        first_seen_at: Math.floor(Date.now() / 1000) - 7200,
        state_revision: 2
      }));
      const places = {
        apps: [{ name: 'Firefox', minutes: 300 }, { name: 'Slack', minutes: 90 }, { name: 'Code', minutes: 45 }],
        domains: [{ name: 'www.slack.com', minutes: 60 }, { name: 'github.com', minutes: 30 }, { name: 'localhost:3000', minutes: 5 }],
        total_minutes: 435
      };
      const { page, problems } = await open(b, 'home', { usage, places, loops });
      await expect.poll(() => page.getByTestId('actions').textContent()).toBe('5');
      expect(await page.getByRole('heading', { level: 1 }).textContent()).toBe('Welcome back.');
      // The ranking leaves out the browser and the site that is an app; a
      // page served on this machine is a site like any other.
      await expect.poll(() => page.locator('.ranking .name').allTextContents()).toEqual([
        'Slack', 'Code', 'github.com', 'localhost:3000'
      ]);
      expect(await page.getByTestId('hours').textContent()).toBe('7h');
      const sinceArg = (await calls(page, 'memory_stats_places'))[0].args;
      expect(sinceArg).toMatchObject({ days: 1, limit: 100 });
      expect(typeof sinceArg.since).toBe('number');

      // Last 7 days adds the busy day; all time takes the totals.
      await page.getByLabel('Statistics time range').selectOption('week');
      await expect.poll(() => page.getByTestId('actions').textContent()).toBe('105');
      await page.getByLabel('Statistics time range').selectOption('all');
      await expect.poll(() => page.getByTestId('actions').textContent()).toBe('50');
      expect(await page.locator('.breakdown .cell-label').allTextContents()).toEqual([
        'Rewrites', 'Chats', 'Edits', 'Voice notes', 'MCP calls'
      ]);
      expect((await calls(page, 'memory_stats_places')).at(-1).args).toMatchObject({ days: 3650, since: null });

      // Heat map: the busy day is level 4, today level 1 (5 of 100), the future blank.
      expect(await page.locator(`.day[data-date="${day(3)}"]`).getAttribute('class')).toContain('level-4');
      expect(await page.locator(`.day[data-date="${day(0)}"]`).getAttribute('class')).toContain('level-1');
      expect(await page.locator(`.day[data-date="${day(0)}"]`).getAttribute('title')).toBe('5 actions');
      expect(await page.getByRole('img', { name: /Current streak 3 days/ }).count()).toBe(1);

      // Categories: projects summed into one row.
      await page.evaluate(() => {
        window.__daemon.mem.report = {
          projects: [
            { project: 'Atlas', kind: 'project', seconds: 3600 },
            { project: 'Bolt', kind: 'project', seconds: 1800 },
            { project: 'Email', kind: 'category', seconds: 2400 },
            { project: 'Other', kind: 'none', seconds: 20 }
          ]
        };
      });
      await page.getByRole('button', { name: 'Categories' }).click();
      await expect.poll(() => page.locator('.ranking .name').allTextContents()).toEqual(['Projects', 'Email']);
      expect((await calls(page, 'memory_time_report')).at(-1).args).toMatchObject({ from: '2015-01-01', to: day(0) });

      // To do: six rows and one more; the explanation equal to the summary shows the evidence quoted.
      await expect.poll(() => page.locator('.loop').count()).toBe(6);
      expect(await page.locator('.loop').first().locator('.context').textContent()).toBe('“I will send the deck”');
      expect(await page.locator('.loop').first().locator('.chip').first().textContent()).toBe('Gmail');
      await page.getByRole('button', { name: 'Show 1 more' }).click();
      await expect.poll(() => page.locator('.loop').count()).toBe(7);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('read again with nothing changed, or asked again while the daemon does not answer, it changes nothing on the page', async () => {
      const places = { apps: [{ name: 'Slack', minutes: 90 }], domains: [{ name: 'github.com', minutes: 30 }], total_minutes: 120 };
      const loops = [{ loop_id: 'L', kind: 'task', summary: 'Send the deck', state_revision: 1, first_seen_at: Math.floor(Date.now() / 1000) - 7200 }];
      const seen = (page, state) =>
        page.evaluate((st) => {
          Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => st });
          document.dispatchEvent(new Event('visibilitychange'));
        }, state);
      const cases = [
        ['figures, places and a to-do, in view again', { usage, places, loops }, async (page) => (await seen(page, 'hidden'), seen(page, 'visible'))],
        ['nothing captured yet, in view again', { places: { apps: [], domains: [], total_minutes: 0 }, loops: [] }, async (page) => (await seen(page, 'hidden'), seen(page, 'visible'))],
        ['the daemon not answering, asked again', { usage: { daemon_reachable: false } }, (page) => page.clock.runFor(6500)]
      ];
      for (const [what, mem, again] of cases) {
        const { page, problems } = await openPage(b, '/settings', { daemon: { pendingPage: 'home', mem }, more: standinMemory, clock: true });
        await expect.poll(() => page.locator('[data-testid="ranking-empty"], .ranking li').count(), { timeout: 10000 }).toBeGreaterThan(0);
        await expect.poll(() => page.locator('.todo .notice, .loop').count()).toBeGreaterThan(0);
        // The page's start is over: its first second has passed.
        await holdClock(page);
        await page.clock.runFor(1000);
        await page.evaluate(() => {
          window.__changes = [];
          new MutationObserver((list) => {
            for (const m of list) window.__changes.push(`${m.type} ${m.attributeName ?? ''} ${m.target.className || m.target.parentElement?.className}`);
          }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
        });
        const reads = (await calls(page, 'get_usage_stats')).length;
        await again(page);
        await expect.poll(async () => (await calls(page, 'get_usage_stats')).length - reads, { timeout: 10000 }).toBeGreaterThan(0);
        expect([what, await page.evaluate(() => window.__changes)]).toEqual([what, []]);
        expect(problems).toEqual([]);
        await page.close();
      }
    });

    it('reads the home page anew when the hidden dashboard comes into view, and leaves a page being typed in as it was', async () => {
      const { page, problems } = await open(b, 'home', { loops: [] });
      await expect.poll(() => page.locator('.todo .notice').textContent()).toContain('Nothing tracked yet');
      // What the window's showing and hiding tell the page.
      const seen = (state) =>
        page.evaluate((st) => {
          Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => st });
          document.dispatchEvent(new Event('visibilitychange'));
        }, state);
      await page.evaluate(() => {
        window.__daemon.mem.loops = [
          { loop_id: 'N', kind: 'task', summary: 'Send the quokka deck to Bo', state_revision: 1, first_seen_at: Math.floor(Date.now() / 1000) }
        ];
      });
      await seen('hidden');
      await seen('visible');
      await expect.poll(() => page.locator('.loop').allTextContents()).toEqual([expect.stringContaining('Send the quokka deck to Bo')]);

      await page.getByRole('button', { name: 'About you' }).click();
      const profile = page.getByLabel('Identity profile');
      await expect.poll(() => profile.inputValue()).toBe('Name: Ada');
      await profile.fill('Name: Ada Lovelace');
      const reads = (await calls(page, 'memory_identity')).length;
      await seen('hidden');
      await seen('visible');
      expect(await profile.inputValue()).toBe('Name: Ada Lovelace');
      expect((await calls(page, 'memory_identity')).length).toBe(reads);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('marks a to-do done, undoes it, and shows the daemon error when a close fails', async () => {
      const loops = [
        { loop_id: 'A', kind: 'task', summary: 'Review the contract', state_revision: 4, first_seen_at: Math.floor(Date.now() / 1000) },
        { loop_id: 'B', kind: 'task', summary: 'Book the flight', state_revision: 1, first_seen_at: Math.floor(Date.now() / 1000) }
      ];
      const { page, problems } = await open(b, 'home', { loops });
      const row = page.locator('.loop[data-loop="A"]');
      await row.getByRole('button', { name: 'Mark done' }).click();
      await expect.poll(() => page.locator('.loop').count()).toBe(1);
      expect((await calls(page, 'loops_update'))[0].args).toEqual({ loopId: 'A', status: 'done', revision: 4 });
      await page.getByRole('button', { name: 'Undo last change' }).click();
      await expect.poll(() => page.locator('.loop').count()).toBe(2);
      expect((await calls(page, 'loops_update'))[1].args).toEqual({ loopId: 'A', status: 'open', revision: 5 });

      await page.evaluate(() => (window.__daemon.fail.loops_update = 'daemon 409: loop changed'));
      await page.locator('.loop[data-loop="B"]').getByRole('button', { name: 'Dismiss' }).click();
      await expect.poll(() => page.locator('.todo [role="alert"]').textContent()).toBe(
        'Could not change the to-do: loop changed'
      );
      expect(await page.locator('.loop').count()).toBe(2);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('opens a Slack to-do in the Slack program, or in the browser where no program takes the link', async () => {
      const web = 'https://app.slack.com/client/T01ABC/C02XYZ';
      const loops = [
        { loop_id: 'S', kind: 'task', summary: 'Answer Ana', state_revision: 1, first_seen_at: Math.floor(Date.now() / 1000),
          source: { app: 'Slack', url: web, window_title: 'general' } }
      ];
      const { page, problems } = await open(b, 'home', { loops });
      const openButton = page.locator('.loop[data-loop="S"]').getByRole('button', { name: 'Open' });
      await openButton.click();
      await expect.poll(async () => (await calls(page, 'plugin:opener|open_url')).map((c) => c.args.url)).toEqual([
        'slack://channel?team=T01ABC&id=C02XYZ'
      ]);
      await page.evaluate(() => (window.__daemon.fail['plugin:opener|open_url'] = 'no handler for slack'));
      await openButton.click();
      await expect.poll(async () => (await calls(page, 'plugin:opener|open_url')).map((c) => c.args.url)).toEqual([
        'slack://channel?team=T01ABC&id=C02XYZ', 'slack://channel?team=T01ABC&id=C02XYZ', web
      ]);
      expect(await page.locator('.todo [role="alert"]').count()).toBe(0);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('quick controls record the rewrite key in place, switch it, and follow the drop; the footer offers the set community pages', async () => {
      const helpLinks = { links: { slack: 'https://slack.example.com/join', x: 'https://x.example.com/tarnwick', reddit: 'https://reddit.example.com/r/t' }, creators: [] };
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'home', mem: {}, svc: { helpLinks, recordKey: 'left_control', aquariumActive: true } },
        more: [standinMemory, standinServices]
      });
      const quick = page.locator('.quick');
      const keyButton = quick.getByRole('button', { name: 'Change rewrite key' });
      await expect.poll(() => keyButton.textContent()).toMatch(/shift/i);
      await keyButton.click();
      await expect.poll(() => keyButton.textContent()).toMatch(/control|ctrl/i);
      await expect.poll(() => page.evaluate(() => window.__daemon.svc.keys.tarnwick)).toBe('left_control');
      expect(await quick.getByText(/The .* key powers rewrites and edits\./).textContent()).toMatch(/control|ctrl/i);

      await quick.getByRole('switch', { name: 'Disable rewrite key' }).click();
      await expect.poll(async () => (await calls(page, 'set_tarnwick_modifier_enabled')).map((c) => c.args)).toEqual([{ enabled: false }]);
      expect(await page.evaluate(() => localStorage.getItem('tarnwick.shortcut.tarnwickEnabled'))).toBe('false');
      expect(await quick.getByRole('switch', { name: 'Enable rewrite key' }).getAttribute('aria-checked')).toBe('false');

      // The drop runs: its hide switch, also following a hide from the drop's own menu.
      expect(await quick.getByText('Auto-hide top bar').count()).toBe(0);
      await quick.getByRole('switch', { name: 'Hide the drop' }).click();
      await expect.poll(async () => (await calls(page, 'plugin:event|emit')).map((c) => [c.args.event, c.args.payload])).toContainEqual([
        'tarnwick:aquarium-hide', true
      ]);
      await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:aquarium-hidden', false));
      await expect.poll(() => quick.getByRole('switch', { name: 'Hide the drop' }).getAttribute('aria-checked')).toBe('false');

      // The footer: the community pages the settings file names, in order, then help.
      const foot = page.locator('footer.foot button');
      await expect.poll(() => foot.allTextContents()).toEqual(['Slack', 'X', 'Report a bug', 'Tutorials']);
      await page.locator('footer.foot').getByRole('button', { name: 'X' }).click();
      await expect.poll(async () => (await calls(page, 'plugin:opener|open_url')).map((c) => c.args.url)).toEqual([
        'https://x.example.com/tarnwick'
      ]);
      expect(problems).toEqual([]);
      await page.close();

      // Without the drop the row is the top bar's auto-hide, changed once the program took it.
      const bar = await openPage(b, '/settings', { daemon: { pendingPage: 'home', mem: {}, svc: {} }, more: [standinMemory, standinServices] });
      const autoHide = bar.page.locator('.quick').getByRole('switch', { name: 'Auto-hide top bar' });
      await autoHide.click();
      await expect.poll(() => bar.page.evaluate(() => window.__daemon.svc.autoHide)).toBe(true);
      await expect.poll(() => bar.page.locator('.quick').getByRole('switch', { name: 'Keep top bar visible' }).count()).toBe(1);
      expect(await bar.page.locator('footer.foot button').allTextContents()).toEqual(['Report a bug', 'Tutorials']);
      expect(bar.problems).toEqual([]);
      await bar.page.close();
    });

    it('moves today on at midnight in a window left open over it', async () => {
      const usage = (counts) => ({
        daemon_reachable: true, rewrites_total: 3, edits_total: 3, current_streak: 2, day_counts: counts
      });
      const yesterday = { d: '2027-01-01', n: 5, rewrites: 3, edits: 2 };
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'home', mem: { usage: usage([yesterday]) } },
        more: standinMemory,
        clock: { time: new Date(2027, 0, 1, 23, 55, 0) }
      });
      // The clock is the whole browser's: the tests after this one read the
      // real time again, not this one's night.
      try {
        const teaserToday = () => page.locator('.teaser-day').first().locator('.teaser-date').textContent();
        await expect.poll(() => page.getByTestId('actions').textContent()).toBe('5');
        const jan = (d) => new Date(2027, 0, d, 12).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
        expect(await teaserToday()).toBe(jan(1));
        expect(await page.locator('.day.today').getAttribute('data-date')).toBe('2027-01-01');

        // An edit just after midnight; the page is not entered again.
        await page.evaluate((u) => (window.__daemon.mem.usage = u), usage([yesterday, { d: '2027-01-02', n: 1, edits: 1 }]));
        await page.clock.runFor(6 * 60000);
        await expect.poll(() => page.getByTestId('actions').textContent()).toBe('1');
        expect(await page.locator('.breakdown .cell').allTextContents()).toEqual([
          '1 Edits', '0 Rewrites', '0 Chats', '0 Voice notes', '0 MCP calls'
        ]);
        expect(await teaserToday()).toBe(jan(2));
        expect(await page.locator('.day.today').getAttribute('data-date')).toBe('2027-01-02');
        expect(problems).toEqual([]);
      } finally {
        await page.clock.setSystemTime(new Date());
        await page.close();
      }
    });

    it('marks the written days of the timeline teaser, today and the four days before it', async () => {
      const hours = [0, 3, 4, 9].map((k) => ({ period_key: `${day(k)}T10`, summary: `- Day ${k}` }));
      const { page, problems } = await open(b, 'home', { timeline: { hours, apps: [] } });
      const teaser = page.locator('.teaser-day');
      await expect.poll(() => teaser.evaluateAll((days) => days.map((d) => !d.disabled))).toEqual([true, false, false, true, true]);
      expect(problems).toEqual([]);
    });

    it('says when the daemon cannot be reached and retries until it answers', async () => {
      const { page, problems } = await open(b, 'home', { usage: { daemon_reachable: false } });
      await expect.poll(() => page.getByTestId('ranking-empty').textContent()).toBe('Connecting to Tarnwick…');
      expect(await page.getByTestId('actions').textContent()).toBe('…');
      // No zero reads as what was done, and the page says why.
      expect(await page.locator('.breakdown .cell-value').allTextContents()).toEqual(
        expect.arrayContaining(['…'])
      );
      expect(new Set(await page.locator('.breakdown .cell-value').allTextContents())).toEqual(new Set(['…']));
      expect(await page.getByTestId('daemon-unanswered').textContent()).toContain("Tarnwick's background service is not answering");
      await page.evaluate(() => {
        window.__daemon.mem.usage = { daemon_reachable: true, rewrites_total: 1, day_counts: [] };
      });
      await expect.poll(() => page.getByTestId('ranking-empty').textContent(), { timeout: 10000 }).toBe(
        'Not enough activity captured yet.'
      );
      expect((await calls(page, 'get_usage_stats')).length).toBeGreaterThan(1);
      expect(await page.getByTestId('daemon-unanswered').count()).toBe(0);
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  describe('timeline and day summary', () => {
    const timeline = () => ({
      hours: [
        { period_key: `${day(0)}T09`, summary: '- Wrote the plan\n- Called Bob' },
        { period_key: `${day(0)}T14`, summary: 'Reviewed the budget\nSent notes' },
        { period_key: `${day(1)}T20`, summary: '• Read papers\nnot a bullet' },
        { period_key: 'nonsense', summary: '- ignored' }
      ],
      apps: [{ hour_ts: hourTs(0, 9), app: 'Code', seconds: 1800 }]
    });

    it('lists the days, opens one, streams its summary and keeps it', async () => {
      const { page, problems } = await open(b, 'timeline', { timeline: timeline() });
      await expect.poll(() => page.locator('.day-card').count()).toBe(2);
      expect(await page.locator('.day-card strong').allTextContents()).toEqual(['Today', 'Yesterday']);
      expect(await page.locator(`#sp-tl-day-${day(1)} li`).allTextContents()).toEqual(['Read papers']);
      await page.locator(`#sp-tl-day-${day(0)}`).click();
      await expect.poll(() => page.locator('.block h3').allTextContents()).toEqual(['Afternoon', 'Morning']);
      expect(await page.locator('.block').first().locator('li').allTextContents()).toEqual(['Reviewed the budget', 'Sent notes']);

      await page.getByRole('button', { name: 'Summarize this day' }).click();
      await expect.poll(() => page.getByTestId('day-summary').getAttribute('data-phase'), { timeout: 10000 }).toBe('done');
      expect(await page.getByRole('textbox', { name: 'Day summary, editable' }).innerHTML()).toContain(
        '<strong>shipped</strong>'
      );
      expect((await calls(page, 'daily_summary_generate'))[0].args).toMatchObject({ date: day(0) });
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tarnwick.daysummaries.v1')));
      expect(stored[day(0)].markdown).toBe('You **shipped** the release.');

      // Back on the list the day carries the badge; opening it goes straight to the summary.
      await page.getByRole('button', { name: '← Back to timeline' }).click();
      await expect.poll(() => page.locator(`#sp-tl-day-${day(0)} .badge`).count()).toBe(1);
      await page.locator(`#sp-tl-day-${day(0)}`).click();
      await expect.poll(() => page.getByTestId('day-summary').getAttribute('data-phase')).toBe('done');
      expect((await calls(page, 'daily_summary_generate')).length).toBe(1);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('shows an error of the summary with Try again, and an empty one as such', async () => {
      const mem = { timeline: timeline(), summary: [{ type: 'error', message: 'No model is configured.' }] };
      const { page, problems } = await open(b, `timeline/${day(1)}`, mem);
      // The link opens the day and starts its summary.
      await expect.poll(() => page.getByTestId('day-summary').getAttribute('data-phase'), { timeout: 10000 }).toBe('error');
      expect(await page.getByTestId('day-summary').locator('[role="alert"]').textContent()).toBe('No model is configured.');
      await page.evaluate(() => (window.__daemon.mem.summary = [{ type: 'done', output_tokens: 0 }]));
      await page.getByRole('button', { name: 'Try again' }).click();
      await expect.poll(() => page.getByTestId('day-summary').locator('[role="alert"]').textContent()).toBe(
        'The summary came back empty. Try again?'
      );
      expect(problems).toEqual([]);
      await page.close();
    });

    it('chats about the day with the day as context, and keeps the chat', async () => {
      const mem = {
        timeline: timeline(),
        replies: [[{ type: 'token', text: 'You ' }, { type: 'token', text: 'wrote the plan.' }, { type: 'done', output_tokens: 3 }], [{ type: 'error', message: 'rate limited' }]]
      };
      const { page, problems } = await open(b, 'timeline', mem);
      await page.locator(`#sp-tl-day-${day(0)}`).click();
      const input = page.getByLabel('Ask about this day');
      await input.fill('What did I do?');
      await input.press('Enter');
      const lastReply = async () => (await page.locator('.msg.assistant').last().textContent()).trim();
      await expect.poll(lastReply).toBe('You wrote the plan.');
      const sent = (await calls(page, 'chat_send'))[0].args;
      expect(sent.threadId).toBe(`daily-summary-chat-${day(0)}`);
      expect(sent.messages).toHaveLength(1);
      expect(sent.messages[0].content).toMatch(/^Selected text:\n> My day, Today \(/);
      expect(sent.messages[0].content).toContain('> - Wrote the plan');
      expect(sent.messages[0].content.endsWith('\n\nWhat did I do?')).toBe(true);

      // An error before any text says so.
      await input.fill('And then?');
      await input.press('Enter');
      await expect.poll(lastReply).toBe('Something went wrong: rate limited');
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('tarnwick.daychats.v1')));
      expect(stored[day(0)].messages.map((m) => m.role)).toEqual(['user', 'assistant', 'user', 'assistant']);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('shows the daemon error when the timeline cannot be read', async () => {
      const { page, problems } = await open(b, 'timeline', {}, { fail: { memory_timeline: 'daemon unreachable' } });
      await expect.poll(() => page.locator('.timeline [role="alert"]').textContent()).toBe(
        "Could not read your days. Tarnwick's background service isn't answering; try again in a moment."
      );
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  describe('about you and import', () => {
    it('edits and saves the identity profile, and says when saving failed', async () => {
      const { page, problems } = await open(b, 'identity', { identity: 'Name: Ada' });
      const area = page.getByLabel('Identity profile');
      await expect.poll(() => area.inputValue()).toBe('Name: Ada');
      expect(await page.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
      await area.fill('Name: Ada Lovelace');
      expect(await page.getByRole('status').textContent()).toContain('Unsaved changes');
      await page.getByRole('button', { name: 'Save' }).click();
      await expect.poll(() => page.getByRole('status').textContent()).toContain('Saved');
      expect(await page.evaluate(() => window.__daemon.mem.identity)).toBe('Name: Ada Lovelace');

      await area.fill('Name: Ada L.');
      await page.evaluate(() => (window.__daemon.fail.memory_identity_save = 'disk full'));
      await page.getByRole('button', { name: 'Save' }).click();
      await expect.poll(() => page.getByRole('status').textContent()).toContain('Save failed');
      // The draft stays for another try.
      expect(await area.inputValue()).toBe('Name: Ada L.');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('previews and imports an export, and keeps the path when the import fails', async () => {
      const { page, problems } = await open(b, 'memory', { pick: '/home/u/export/conversations.json' });
      await page.getByRole('button', { name: 'Choose file…' }).click();
      await expect.poll(() => page.getByLabel('Path to an export file or folder').inputValue()).toBe(
        '/home/u/export/conversations.json'
      );
      await page.evaluate(() => {
        window.__daemon.mem.importReply = { ok: true, state: 'done', report: { source: 'chatgpt', dry_run: true, conversations: 1, turns: 12, documents: 2 } };
      });
      await page.getByRole('button', { name: 'Preview' }).click();
      await expect.poll(() => page.locator('.result').textContent()).toBe(
        'Would import 1 conversation (12 messages) and 2 notes from chatgpt. Nothing was written yet. Hit Import to go ahead.'
      );
      expect((await calls(page, 'import_data'))[0].args).toEqual({ path: '/home/u/export/conversations.json', dryRun: true });
      await page.evaluate(() => {
        window.__daemon.mem.importReply = { ok: true, state: 'done', report: { source: 'chatgpt', conversations: 1, turns: 12, documents: 2, snapshots_new: 1, snapshots_existing: 3, skipped: 0 } };
      });
      await page.getByRole('button', { name: 'Import', exact: true }).click();
      await expect.poll(() => page.locator('.result').textContent()).toBe(
        'Imported 1 conversation (12 messages) and 2 notes from chatgpt: 1 new memory, 3 already known. Ask Tarnwick about it any time.'
      );

      await page.evaluate(() => (window.__daemon.mem.importReply = { ok: false, error: 'No such file or folder.' }));
      await page.getByRole('button', { name: 'Import', exact: true }).click();
      await expect.poll(() => page.locator('[data-testid="import-page"] [role="alert"]').textContent()).toBe('No such file or folder.');
      expect(await page.getByLabel('Path to an export file or folder').inputValue()).toBe('/home/u/export/conversations.json');

      // "Manage" goes to the ignore list.
      await page.getByRole('button', { name: 'Manage' }).click();
      await expect.poll(() => page.locator('header.hero h1').textContent()).toBe('Ignore list');
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  describe('wiki', () => {
    const wiki = () => ({
      wikiPages: [
        { slug: 'ada-lovelace', title: 'Ada Lovelace', type: 'person', summary: 'Works on [[Project Atlas|Atlas]].' },
        { slug: 'project-atlas', title: 'Project Atlas', type: 'project', summary: 'The engine.' }
      ],
      wiki: {
        'ada-lovelace': {
          page: { slug: 'ada-lovelace', title: 'Ada Lovelace', page_type: 'person', summary: 'Works on [[Project Atlas|Atlas]].', body: 'Old body', aliases: ['Ada Lovelace', 'Ada'], links: ['project-atlas'], mention_count: 12 },
          draft_body: '## Role\n- Leads **Atlas**\nSee [[Q3 plan (final)]].',
          corrections: '',
          revision: 3,
          pinned: false,
          sources: [{ app: 'Slack', captured_at: 1780000000, url: '', content: 'Ada: shipping Friday' }],
          history: []
        },
        'project-atlas': {
          page: { slug: 'project-atlas', title: 'Project Atlas', page_type: 'project', summary: 'The engine.', body: '', aliases: [], links: [], mention_count: 4 },
          draft_body: '',
          corrections: '',
          revision: 1,
          pinned: true,
          sources: [],
          history: [{ saved_at: 1780000000, summary: 'Older', body: 'older body', corrections: '' }]
        }
      },
      related: { 'ada-lovelace': [{ slug: 'project-atlas', title: 'Project Atlas', type: 'project', summary: '' }, { slug: 'bob', title: 'Bob', type: 'person', summary: 'A [[friend]]' }] }
    });

    it('lists, searches once after typing, opens a page with its links and edits it through the guard', async () => {
      const { page, problems } = await open(b, 'wiki', wiki());
      await expect.poll(() => page.locator('.entry-title').allTextContents()).toEqual(['Ada Lovelace', 'Project Atlas']);
      expect(await page.locator('.entry-summary').first().textContent()).toBe('Works on Atlas.');
      await page.getByLabel('Search the wiki').pressSequentially('atl', { delay: 20 });
      await expect.poll(() => page.locator('.count').textContent()).toBe('2 pages');
      await page.waitForTimeout(400);
      expect((await calls(page, 'memory_wiki_search')).map((c) => c.args.q)).toEqual(['atl']);
      await page.getByLabel('Search the wiki').fill('');
      await page.getByRole('button', { name: 'People' }).click();
      await expect.poll(() => page.locator('.entry-title').allTextContents()).toEqual(['Ada Lovelace']);
      expect((await calls(page, 'memory_wiki_list')).at(-1).args).toEqual({ kind: 'person', limit: 500 });

      await page.getByRole('button', { name: /Ada Lovelace/ }).click();
      await expect.poll(() => page.locator('.page h2').textContent()).toBe('Ada Lovelace');
      expect(await page.locator('.aliases').textContent()).toBe('also: Ada');
      expect(await page.locator('.page .body h3').textContent()).toBe('Role');
      expect(await page.locator('.page .body li strong').textContent()).toBe('Atlas');
      // Related pages leave out the ones already linked.
      await expect.poll(() => page.locator('.details .entry-title').allTextContents()).toEqual(['Bob']);
      expect(await page.locator('.meta').textContent()).toContain('Automatically maintained · 12 mentions');
      expect(await page.getByRole('heading', { name: 'Version history' }).count()).toBe(0);
      expect(await page.getByRole('heading', { name: 'Automatic updates' }).count()).toBe(0);

      // Editing, then trying to leave for another dashboard page: the guard holds.
      await page.getByRole('button', { name: 'Edit', exact: true }).click();
      await page.getByLabel('Summary').fill('Leads Atlas.');
      await page.locator('nav .nav-item', { hasText: 'Timeline' }).click();
      await expect.poll(() => page.getByText('You have unsaved changes. Discard them to leave this editor?').count()).toBe(1);
      await page.getByRole('button', { name: 'Keep editing' }).click();
      await page.getByRole('button', { name: 'Save' }).click();
      await expect.poll(() => page.getByRole('status').textContent()).toBe(
        'Saved. Your edits stay in place until you resume automatic updates.'
      );
      const body = (await calls(page, 'personalization_save'))[0].args;
      expect(body).toEqual({
        kind: 'wiki',
        body: { slug: 'ada-lovelace', revision: 3, expected_body: 'Old body', expected_summary: 'Works on [[Project Atlas|Atlas]].', summary: 'Leads Atlas.', body: '## Role\n- Leads **Atlas**\nSee [[Q3 plan (final)]].', corrections: '', resume: false }
      });
      expect(await page.locator('.meta').textContent()).toContain('Edited by you · Automatic updates paused');
      // Saved: the dashboard may leave now.
      await page.locator('nav .nav-item', { hasText: 'Timeline' }).click();
      await expect.poll(() => page.locator('header.hero h1').textContent()).toBe('Timeline');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('keeps the draft when a save conflicts, reloads it, and follows a bracketed link', async () => {
      const { page, problems } = await open(b, 'wiki', wiki());
      await page.getByRole('button', { name: /Ada Lovelace/ }).click();
      await page.getByRole('button', { name: 'Edit', exact: true }).click();
      await page.getByLabel('Page', { exact: true }).fill('My own words on [[Q3 plan (final)]]');
      // Someone else saved meanwhile.
      await page.evaluate(() => (window.__daemon.mem.wiki['ada-lovelace'].revision = 4));
      await page.getByRole('button', { name: 'Save' }).click();
      await expect.poll(() => page.locator('.alert .error').textContent()).toBe(
        'This memory changed. Reload it before saving; your draft has been kept.'
      );
      expect(await page.getByLabel('Page', { exact: true }).inputValue()).toBe('My own words on [[Q3 plan (final)]]');
      await page.getByRole('button', { name: 'Reload latest, keep draft' }).click();
      await expect.poll(() => page.getByRole('status').textContent()).toBe(
        'Loaded the latest saved version. Your draft is still here; review it before saving.'
      );
      await page.getByRole('button', { name: 'Save' }).click();
      await expect.poll(() => page.evaluate(() => window.__daemon.mem.wiki['ada-lovelace'].draft_body)).toBe('My own words on [[Q3 plan (final)]]');

      // The link button opens the slug of its target.
      await page.getByRole('button', { name: 'Q3 plan (final)' }).click();
      await expect.poll(() => page.locator('.alert .error').textContent()).toBe('Memory not found.');
      expect((await calls(page, 'personalization_read')).at(-1).args).toEqual({ kind: 'wiki', slug: 'q3-plan-final' });
      expect(problems).toEqual([]);
      await page.close();
    });

    it('shows the history of a pinned page, restores a version and resumes automatic updates', async () => {
      const { page, problems } = await open(b, 'wiki', wiki());
      await page.getByRole('button', { name: /Project Atlas/ }).click();
      await expect.poll(() => page.getByText('Paused for this page').count()).toBe(1);
      expect(await page.getByText('Tarnwick is still learning about this.').count()).toBe(1);
      await page.getByRole('button', { name: 'Review' }).click();
      expect(await page.getByLabel('Page', { exact: true }).inputValue()).toBe('older body');
      await page.getByRole('button', { name: 'Cancel' }).click();
      await page.getByRole('button', { name: 'Resume automatic updates' }).click();
      await expect.poll(() => page.getByRole('status').textContent()).toBe('Automatic updates resumed.');
      expect((await calls(page, 'personalization_save')).at(-1).args.body.resume).toBe(true);
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  describe('writing style', () => {
    const rules = () => [
      { note: { note_id: 1, bullet: 'Keep replies short', surface: 'all surfaces', source: 'stated' }, revision: 1, enabled: true, edited: false },
      { note: { note_id: 2, bullet: 'Use first names', surface: 'Slack', source: 'learned', spec: 'names' }, revision: 2, enabled: true, edited: true },
      { note: { note_id: 3, bullet: 'No emoji', surface: 'mail.google.com', source: 'observed' }, revision: 1, enabled: false, edited: false }
    ];

    it('groups, filters and searches rules, and turns one off', async () => {
      const { page, problems } = await open(b, 'writingstyle', { styleRules: rules() });
      await expect.poll(() => page.locator('.group h3').allTextContents()).toEqual(['Everywhere', 'Slack', 'mail.google.com']);
      expect(await page.locator('.rule .line').allTextContents()).toEqual([
        'Your rule', 'Learned from your edits · Edited by you', 'Observed in your writing · Off'
      ]);
      await page.getByLabel('Search writing rules').fill('slack');
      await expect.poll(() => page.locator('.bullet').allTextContents()).toEqual(['Use first names']);
      await page.getByLabel('Search writing rules').fill('');
      await page.getByLabel('Filter by app or website').selectOption('mail.google.com');
      await expect.poll(() => page.locator('.bullet').allTextContents()).toEqual(['No emoji']);
      await page.getByLabel('Filter by app or website').selectOption('all');

      await page.getByRole('switch', { name: 'Use rule: Keep replies short' }).click();
      await expect.poll(() => page.getByRole('status').textContent()).toBe('Rule turned off.');
      expect((await calls(page, 'personalization_save'))[0].args.body).toMatchObject({ note_id: 1, revision: 1, enabled: false, promote: false });
      expect(problems).toEqual([]);
      await page.close();
    });

    it('adds a rule for one app and deletes a learned one after confirming', async () => {
      const { page, problems } = await open(b, 'writingstyle', { styleRules: rules() });
      await page.getByRole('button', { name: 'Add rule' }).click();
      await page.getByLabel('Rule', { exact: true }).fill('Sign off with Cheers');
      await page.getByLabel('An app or website').check();
      expect(await page.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
      await page.getByLabel('App or website', { exact: true }).fill('Thunderbird');
      await page.getByRole('button', { name: 'Save' }).click();
      await expect.poll(() => page.getByRole('status').textContent()).toBe('Saved. This applies to future rewrites.');
      expect((await calls(page, 'personalization_save'))[0].args.body).toEqual({
        note_id: 0, revision: 0, expected: null, bullet: 'Sign off with Cheers', surface: 'Thunderbird', enabled: true, promote: false
      });
      await expect.poll(() => page.locator('.group h3').allTextContents()).toContain('Thunderbird');

      await page.getByRole('button', { name: /Use first names/ }).click();
      expect(await page.getByText('Rule priority').count()).toBe(1);
      await page.getByRole('button', { name: 'Delete rule' }).click();
      await page.getByRole('button', { name: 'Delete', exact: true }).click();
      await expect.poll(() => page.getByRole('status').textContent()).toBe('Rule deleted. Tarnwick will not learn it again.');
      expect((await calls(page, 'personalization_delete'))[0].args).toMatchObject({ kind: 'style', body: { note_id: 2, revision: 2 } });
      expect(await page.locator('.bullet').allTextContents()).not.toContain('Use first names');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('keeps the draft when the daemon rejects a save, and offers Try again when the list cannot be read', async () => {
      const { page, problems } = await open(b, 'writingstyle', { styleRules: rules() }, { fail: { personalization_read: 'daemon 503: busy' } });
      await expect.poll(() => page.locator('.alert .error').textContent()).toBe(
        'Could not read the writing rules: busy'
      );
      await page.getByRole('button', { name: 'Try again' }).click();
      await expect.poll(() => page.locator('.bullet').count()).toBe(3);
      await page.getByRole('button', { name: /Keep replies short/ }).click();
      await page.getByLabel('Rule', { exact: true }).fill('Keep replies very short');
      await page.evaluate(() => (window.__daemon.fail.personalization_save = 'This rule changed. Reload it before saving.'));
      await page.getByRole('button', { name: 'Save' }).click();
      await expect.poll(() => page.locator('.alert .error').textContent()).toBe('This rule changed. Reload it before saving.');
      expect(await page.getByLabel('Rule', { exact: true }).inputValue()).toBe('Keep replies very short');
      await page.getByRole('button', { name: 'Reload latest, keep draft' }).click();
      await expect.poll(() => page.getByRole('status').textContent()).toBe(
        'Loaded the latest version. Your draft is still here; review it before saving.'
      );
      expect(await page.getByLabel('Rule', { exact: true }).inputValue()).toBe('Keep replies very short');
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  describe('memory map', () => {
    // Run in the page from its start. The map's drawing worker runs on the
    // real clock, which the test does not hold, and the map times the frames
    // the worker draws by what the worker says drawing them took: on a
    // loaded machine the map then counts itself slow and rests in low-power
    // mode, without its motion. Here a frame the worker draws takes no time
    // on the test's clock, by which the page's own frames are timed too.
    function workerFramesOnTestClock() {
      const Real = window.Worker;
      window.Worker = class extends Real {
        set onmessage(f) {
          super.onmessage = typeof f === 'function' ? (e) => f(typeof e.data?.ms === 'number' ? { data: { ...e.data, ms: 0 } } : e) : f;
        }
        get onmessage() {
          return super.onmessage;
        }
      };
    }
    // The pointer rests on the map's caption: over its page, not its picture.
    const pointAtCaption = async (page) => {
      const at = await page.locator('.map .caption').boundingBox();
      await page.mouse.move(at.x + 4, at.y + at.height / 2);
    };
    // Long enough on the page's clock for the layout to settle. The drawing
    // worker draws the unfolding beside it in real time, so the last of its
    // frames (the labels' fading) may come after the page's 20 s: the map
    // has settled once the worker's canvas is gone, the page's clock run on
    // meanwhile in small steps, and then for the page's own frames after it.
    const settleMap = async (page) => {
      await page.clock.runFor(20000);
      if (!(await page.locator('canvas.off').count())) return;
      await expect
        .poll(async () => {
          await page.clock.runFor(100);
          return page.locator('canvas.off').count();
        })
        .toBe(0);
      await page.clock.runFor(3000);
    };
    // Someone at the map's caption: the pointer moves a pixel there.
    const captions = new WeakMap();
    let wiggled = 0;
    const moveAtCaption = async (page) => {
      if (!captions.has(page)) captions.set(page, await page.locator('.map .caption').boundingBox());
      const at = captions.get(page);
      wiggled = 1 - wiggled;
      await page.mouse.move(at.x + 4 + wiggled, at.y + at.height / 2);
    };
    const graph = {
      nodes: [
        { slug: 'ada-lovelace', title: 'Ada Lovelace', type: 'person', summary: 'Works on [[Project Atlas|Atlas]].', mention_count: 12, first_seen: 1700000000, last_seen: Math.floor(Date.now() / 1000) - 7200 },
        { slug: 'project-atlas', title: 'Project Atlas', type: 'project', summary: 'The engine.', mention_count: 4, first_seen: 1700000000, last_seen: 1700000000 },
        { slug: 'rust', title: 'Rust', type: 'tool', summary: '', mention_count: 2, first_seen: 1700000000, last_seen: 1700000000 }
      ],
      edges: [{ source: 'ada-lovelace', target: 'project-atlas', mutual: true }],
      sim_edges: [[0, 2, 0.8, 1]],
      semantic: { ready: true }
    };
    const wikiRecord = {
      page: { slug: 'ada-lovelace', title: 'Ada Lovelace', page_type: 'person', summary: '', body: '', aliases: [], links: [], mention_count: 12 },
      draft_body: 'Hello', corrections: '', revision: 1, pinned: false, sources: [], history: []
    };

    it('draws the graph with its legend and caption, filters, searches, and opens a page from the wiki', async () => {
      const mem = {
        graph,
        wikiPages: [{ slug: 'ada-lovelace', title: 'Ada Lovelace', type: 'person', summary: '' }],
        wiki: { 'ada-lovelace': wikiRecord },
        graphHits: [['rust', 0.9], ['project-atlas', 0.2]]
      };
      const { page, problems } = await open(b, 'memorymap', mem);
      await expect.poll(() => page.getByTestId('memory-map').getAttribute('data-status')).toBe('ready');
      expect(await page.locator('.caption').textContent()).toBe('3 memories · 1 ties · 1 threads');
      expect(await page.locator('.legend .chip').allTextContents()).toEqual(['People 1', 'Projects 1', 'Tools 1']);
      // The map fills the content area: no header, no scroller.
      expect(await page.locator('header.hero').count()).toBe(0);
      expect(await page.locator('main.content').isHidden()).toBe(true);
      await page.getByRole('button', { name: /Projects/ }).click();
      expect(await page.getByRole('button', { name: /Projects/ }).getAttribute('aria-pressed')).toBe('true');
      await page.getByRole('button', { name: /Projects/ }).click();

      // Text search counts hits at once; the meaning search follows.
      await page.getByLabel('Search memory map').fill('ada');
      await expect.poll(() => page.getByTestId('hit-count').textContent()).toBe('1');
      expect(await page.getByLabel('Search memory map').getAttribute('placeholder')).toBe('search by meaning');
      await expect.poll(async () => (await calls(page, 'memory_wiki_graph_query')).length).toBe(1);
      await expect.poll(() => page.getByTestId('hit-count').textContent()).toBe('2');
      await page.getByLabel('Search memory map').press('Escape');
      expect(await page.getByLabel('Search memory map').inputValue()).toBe('');

      // From the wiki's "Show on map" to the detail card, and back to the page.
      await page.locator('nav .nav-item', { hasText: 'Wiki' }).click();
      await page.getByRole('button', { name: /Ada Lovelace/ }).click();
      await page.getByRole('button', { name: 'Show on map' }).click();
      const card = page.getByRole('complementary', { name: 'Page details' });
      await expect.poll(() => card.locator('strong').textContent()).toBe('Ada Lovelace');
      expect(await card.locator('.meta').textContent()).toMatch(/^\s*person · 12× · 2h ago\s*$/);
      expect(await card.getByRole('button', { name: /Project Atlas/ }).count()).toBe(1);
      expect(await card.getByRole('button', { name: /Rust/ }).count()).toBe(1);
      await card.getByRole('button', { name: 'Open page →' }).click();
      await expect.poll(() => page.locator('.page h2').textContent()).toBe('Ada Lovelace');
      await page.getByRole('button', { name: '← Back to map' }).click();
      // The map comes back with the page still selected.
      await expect.poll(() => page.getByRole('complementary', { name: 'Page details' }).count()).toBe(1);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('shows the graph it left at once on return, stays still once settled, and takes in a changed wiki', async () => {
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'memorymap', mem: { graph } },
        more: standinMemory,
        clock: true
      });
      const map = page.getByTestId('memory-map');
      await expect.poll(() => map.getAttribute('data-status')).toBe('ready');
      // Long enough for the layout to settle.
      await settleMap(page);
      await page.evaluate(() => {
        // Counts the map's frames, and holds the graph's answers until the
        // test lets one go with the graph it is given.
        window.__mapDraws = 0;
        const clear = CanvasRenderingContext2D.prototype.clearRect;
        CanvasRenderingContext2D.prototype.clearRect = function (...args) {
          if (this.canvas.getAttribute('aria-label') === 'Memory map') window.__mapDraws += 1;
          return clear.apply(this, args);
        };
        window.__held = [];
        window.__handlers.memory_wiki_graph = () => new Promise((resolve) => window.__held.push(resolve));
      });
      const draws = () => page.evaluate(() => window.__mapDraws);
      const answerWith = (g) => page.evaluate((g) => window.__held.shift()(g), g);
      const revisit = async () => {
        await page.locator('nav .nav-item', { hasText: 'Wiki' }).click();
        await page.locator('nav .nav-item', { hasText: 'Memory map' }).click();
        await expect.poll(() => page.evaluate(() => window.__held.length)).toBe(1);
      };

      await revisit();
      await page.clock.runFor(200);
      // Drawn from the last visit while the daemon has not answered yet.
      expect(await map.getAttribute('data-status')).toBe('ready');
      expect(await page.locator('.caption').textContent()).toBe('3 memories · 1 ties · 1 threads');
      expect(await draws()).toBeGreaterThan(0);
      await answerWith(graph);
      const settled = await draws();
      await page.clock.runFor(3000);
      // The same graph, settled: no frame is drawn while nothing moves.
      expect((await draws()) - settled).toBeLessThanOrEqual(1);

      // A page added to the wiki meanwhile joins the map, which moves again.
      const grown = {
        ...graph,
        nodes: [...graph.nodes, { slug: 'grace-hopper', title: 'Grace Hopper', type: 'person', summary: '', mention_count: 3, first_seen: 1700000000, last_seen: 1700000000 }],
        edges: [...graph.edges, { source: 'grace-hopper', target: 'ada-lovelace', mutual: false }]
      };
      await revisit();
      await page.clock.runFor(200);
      await answerWith(grown);
      await expect.poll(() => page.locator('.caption').textContent()).toBe('4 memories · 2 ties · 1 threads');
      const before = await draws();
      await page.clock.runFor(500);
      expect((await draws()) - before).toBeGreaterThan(3);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('turns into 3D and keeps turning, is turned by a drag, keeps the view on return and settles flat again', async () => {
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'memorymap', mem: { graph } },
        more: [standinMemory, workerFramesOnTestClock],
        clock: true
      });
      const map = page.getByTestId('memory-map');
      await expect.poll(() => map.getAttribute('data-status')).toBe('ready');
      await settleMap(page);
      await page.evaluate(() => {
        window.__mapDraws = 0;
        const clear = CanvasRenderingContext2D.prototype.clearRect;
        CanvasRenderingContext2D.prototype.clearRect = function (...args) {
          if (this.canvas.getAttribute('aria-label') === 'Memory map') window.__mapDraws += 1;
          return clear.apply(this, args);
        };
      });
      const draws = () => page.evaluate(() => window.__mapDraws);
      const canvas = page.locator('canvas[aria-label="Memory map"]');
      // The picture the map draws: the controls over it are left out, as
      // the fact among them turns on a timer of its own.
      const shot = () => canvas.screenshot({ mask: [page.locator('.controls')] });
      const flat = await shot();
      await page.clock.runFor(1000);
      expect((await shot()).equals(flat)).toBe(true);

      const toggle = page.getByRole('button', { name: '3D' });
      await toggle.click();
      expect(await toggle.getAttribute('aria-pressed')).toBe('true');
      await page.clock.runFor(3000);
      const turned = await shot();
      expect(turned.equals(flat)).toBe(false);
      const before = await draws();
      await page.clock.runFor(2000);
      // Still turning on its own: frames keep coming and the picture moves.
      expect((await draws()) - before).toBeGreaterThan(20);
      expect((await shot()).equals(turned)).toBe(false);

      // A drag in 3D turns the view; it selects and moves no page.
      const box = await canvas.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 + 120, box.y + box.height / 2 + 40, { steps: 6 });
      await page.mouse.up();
      await page.clock.runFor(100);
      expect(await page.getByRole('complementary', { name: 'Page details' }).count()).toBe(0);

      // Back from the wiki, the map is still in 3D.
      await page.locator('nav .nav-item', { hasText: 'Wiki' }).click();
      await page.locator('nav .nav-item', { hasText: 'Memory map' }).click();
      await expect.poll(() => page.getByRole('button', { name: '3D' }).getAttribute('aria-pressed')).toBe('true');

      // Flat again: the blend ends and the map stands still.
      await page.getByRole('button', { name: '3D' }).click();
      await page.clock.runFor(4000);
      const stillFrom = await draws();
      await page.clock.runFor(3000);
      expect((await draws()) - stillFrom).toBeLessThanOrEqual(1);
      expect(await map.getAttribute('data-low-power')).toBe('false');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('tells a fact about the map after a moment and another every 7.5 s, none while a page is selected; a click on empty space sends a ripple that ends', async () => {
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'memorymap', mem: { graph } },
        more: [standinMemory, workerFramesOnTestClock],
        clock: true
      });
      const map = page.getByTestId('memory-map');
      await expect.poll(() => map.getAttribute('data-status')).toBe('ready');
      await holdClock(page);
      // Someone is at the map: the pointer moves on its caption, over the
      // map's page but not its picture.
      await pointAtCaption(page);
      const fact = page.getByTestId('map-fact');
      // Every fact this graph has, whatever order they come in.
      const all = [
        'Ada Lovelace sits at the center of it all · 1 ties',
        'Most remembered person: Ada Lovelace · 12 mentions',
        'Most remembered project: Project Atlas · 4 mentions',
        '1 memories lit up in the last 12 hours',
        '1 ties run both ways',
        '1 threads of meaning tie memories that never linked',
        `Oldest memory: Ada Lovelace · first seen ${Math.round((Date.now() / 1000 - 1700000000) / 604800)}w ago`,
        '3 memories woven by 1 ties · 0 drifting in the dust'
      ];
      // Steps of 100 ms of the page's clock, the pointer moving on the
      // caption every second, until `cond` holds: how many it took. The
      // first `coarse` steps go a whole second at a time (cond is still
      // asked after each), so a wait of seconds costs few round trips.
      const until = async (cond, coarse = 0) => {
        for (let n = 0; n < 120; ) {
          if (await cond()) return n;
          if (n % 10 === 0) await moveAtCaption(page);
          const step = n % 10 === 0 && n + 10 <= coarse ? 10 : 1;
          await page.clock.runFor(100 * step);
          n += step;
        }
        throw new Error('the map never got there');
      };
      const fading = async () => /\bout\b/.test((await fact.getAttribute('class')) ?? '');
      await until(async () => (await fact.count()) === 1);
      const seen = [await fact.textContent()];
      for (let i = 1; i <= all.length; i++) {
        // 7.5 s from one turn to the next, and the next fact 0.45 s after the fade.
        const wait = await until(fading, i > 1 ? 60 : 0);
        if (i > 1) expect([70, 71]).toContain(wait);
        expect([4, 5]).toContain(await until(async () => !(await fading())));
        seen.push(await fact.textContent());
      }
      // One round tells each fact once, and the next round starts over.
      expect(seen.slice(0, -1).sort()).toEqual([...all].sort());
      expect(seen.at(-1)).toBe(seen[0]);

      // A selected page hides the fact and keeps it from turning.
      await page.getByLabel('Search memory map').fill('rust');
      await page.getByLabel('Search memory map').press('Enter');
      await expect.poll(() => page.getByRole('complementary', { name: 'Page details' }).count()).toBe(1);
      expect(await fact.count()).toBe(0);
      await page.getByRole('button', { name: 'Close details' }).click();
      await page.getByRole('button', { name: 'Reset view' }).click();
      await settleMap(page);

      // A click far from every page: a ripple runs for 0.9 s, then the map stands still again.
      await page.evaluate(() => {
        window.__mapDraws = 0;
        const clear = CanvasRenderingContext2D.prototype.clearRect;
        CanvasRenderingContext2D.prototype.clearRect = function (...args) {
          if (this.canvas.getAttribute('aria-label') === 'Memory map') window.__mapDraws += 1;
          return clear.apply(this, args);
        };
      });
      const draws = () => page.evaluate(() => window.__mapDraws);
      const canvas = page.locator('canvas[aria-label="Memory map"]');
      const still = await canvas.screenshot();
      const box = await canvas.boundingBox();
      await page.mouse.click(box.x + 12, box.y + box.height - 12);
      await page.clock.runFor(300);
      expect((await canvas.screenshot()).equals(still)).toBe(false);
      expect(await draws()).toBeGreaterThan(5);
      expect(await page.getByRole('complementary', { name: 'Page details' }).count()).toBe(0);
      // The pointer goes back to the sidebar: nothing runs on its own any more.
      await page.mouse.move(box.x - 40, box.y + 20);
      await page.clock.runFor(4000);
      const settled = await draws();
      await page.clock.runFor(3000);
      expect((await draws()) - settled).toBeLessThanOrEqual(1);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('a fact turns in ten steps of its opacity and nothing else on the page changes: no animation runs and the map is not drawn', async () => {
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'memorymap', mem: { graph } },
        more: standinMemory,
        clock: true
      });
      await expect.poll(() => page.getByTestId('memory-map').getAttribute('data-status')).toBe('ready');
      await holdClock(page);
      await pointAtCaption(page);
      await settleMap(page);
      const fact = page.getByTestId('map-fact');
      const fading = async () => /\bout\b/.test((await fact.getAttribute('class')) ?? '');
      const until = async (cond) => {
        for (let n = 0; n < 120; n++) {
          if (await cond()) return;
          if (n % 10 === 0) await moveAtCaption(page);
          await page.clock.runFor(100);
        }
        throw new Error('the fact never got there');
      };
      // Half-way between two turns: the next one starts about 4 s on.
      await until(fading);
      await until(async () => !(await fading()));
      await page.clock.runFor(3000);
      const first = await fact.textContent();
      // Every frame from here on: the fact's opacity when it changed, the
      // animations running on the page and the map's own drawing.
      await page.evaluate(() => {
        const seen = (window.__seen = { changes: [], animations: [], draws: 0 });
        const clear = CanvasRenderingContext2D.prototype.clearRect;
        CanvasRenderingContext2D.prototype.clearRect = function (...args) {
          if (this.canvas.getAttribute('aria-label') === 'Memory map') seen.draws += 1;
          return clear.apply(this, args);
        };
        const t0 = performance.now();
        let last = null;
        const look = () => {
          const el = document.querySelector('[data-testid="map-fact"]');
          const o = el ? Math.round(Number(getComputedStyle(el).opacity) * 100) / 100 : null;
          if (o !== last) seen.changes.push([Math.round(performance.now() - t0), o]);
          last = o;
          for (const a of document.getAnimations()) seen.animations.push(a.animationName ?? a.transitionProperty ?? 'animation');
          requestAnimationFrame(look);
        };
        look();
      });
      await page.clock.runFor(7500);
      const seen = await page.evaluate(() => window.__seen);
      expect(seen.animations).toEqual([]);
      expect(seen.draws).toBe(0);
      // Out in five steps 90 ms apart, the next fact, in in five more.
      const values = seen.changes.map(([, o]) => o);
      expect(values).toEqual([0.85, 0.68, 0.51, 0.34, 0.17, 0, 0.17, 0.34, 0.51, 0.68, 0.85]);
      const times = seen.changes.slice(1).map(([t]) => t);
      const gaps = times.slice(1).map((t, i) => t - times[i]);
      for (const gap of gaps) expect(Math.abs(gap - 90)).toBeLessThanOrEqual(17);
      expect(times[0]).toBeGreaterThan(3000);
      expect(times.at(-1)).toBeLessThan(6500);
      expect(await fact.textContent()).not.toBe(first);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('a settled map nobody is at changes nothing on the page: no frame is asked for, nothing is drawn, the fact stays; the pointer back at the map turns the facts again, and resting there turns them no more', async () => {
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'memorymap', mem: { graph } },
        more: standinMemory,
        clock: true
      });
      await expect.poll(() => page.getByTestId('memory-map').getAttribute('data-status')).toBe('ready');
      await holdClock(page);
      // The pointer rests on the sidebar while the layout settles and the
      // first fact comes in.
      const nav = await page.locator('nav .nav-item', { hasText: 'Memory map' }).boundingBox();
      await page.mouse.move(nav.x + 10, nav.y + nav.height / 2);
      await settleMap(page);
      // The unfolding and the last fading of its labels drawn, the settled
      // map is on the page's own canvas and the drawing worker's is gone.
      expect(await page.locator('canvas.off').count()).toBe(0);
      expect(await page.locator('canvas[aria-label="Memory map"]').getAttribute('class')).not.toContain('clear');
      const fact = page.getByTestId('map-fact');
      const first = await fact.textContent();
      // From here on, whatever the page does: each change of the document,
      // each frame asked for, each canvas drawn and each animation running.
      await page.evaluate(() => {
        const seen = (window.__seen = { changes: [], frames: 0, draws: [], animations: [] });
        new MutationObserver((records) => {
          for (const r of records) seen.changes.push(`${r.type} ${r.target.nodeName} ${r.attributeName ?? ''}`.trim());
        }).observe(document, { subtree: true, attributes: true, childList: true, characterData: true });
        const ask = window.requestAnimationFrame;
        window.requestAnimationFrame = (f) => {
          seen.frames += 1;
          return ask.call(window, f);
        };
        const clear = CanvasRenderingContext2D.prototype.clearRect;
        CanvasRenderingContext2D.prototype.clearRect = function (...args) {
          seen.draws.push(this.canvas.getAttribute('aria-label') ?? this.canvas.className);
          return clear.apply(this, args);
        };
        setInterval(() => {
          for (const a of document.getAnimations()) seen.animations.push(a.animationName ?? a.transitionProperty ?? 'animation');
        }, 100);
      });
      await page.clock.runFor(30000);
      expect(await page.evaluate(() => window.__seen)).toEqual({ changes: [], frames: 0, draws: [], animations: [] });
      expect(await fact.textContent()).toBe(first);

      // Back at the map (its caption, not its picture): within a turn the
      // next fact comes, and still the map itself is not drawn.
      await pointAtCaption(page);
      await page.clock.runFor(8200);
      const seen = await page.evaluate(() => window.__seen);
      const second = await fact.textContent();
      expect(second).not.toBe(first);
      expect(seen.changes.length).toBeGreaterThan(0);
      expect(seen.draws).toEqual([]);
      // Resting there, the pointer earns no turn after the one its move
      // earned: the page changes nothing and the fact stays.
      await page.clock.runFor(1000);
      await page.evaluate(() => {
        window.__seen.changes = [];
        window.__seen.frames = 0;
      });
      await page.clock.runFor(16000);
      expect(await page.evaluate(() => window.__seen)).toMatchObject({ changes: [], frames: 0, draws: [], animations: [] });
      expect(await fact.textContent()).toBe(second);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('unfolds in a worker while nobody is at it: the page draws nothing itself meanwhile, a pointer on the map has the page draw it at once, and the settled map is on the page again', async () => {
      // Counts the frames the page asks its drawing workers for, the workers
      // asked for frames, and those of them ended.
      const countWorkerFrames = () => {
        const Real = window.Worker;
        window.__workerFrames = 0;
        window.__workersDrawing = 0;
        window.__workersEnded = 0;
        window.Worker = class extends Real {
          postMessage(m, ...rest) {
            if (m && m.frame !== undefined) {
              window.__workerFrames += 1;
              if (!this.drew) window.__workersDrawing += 1;
              this.drew = true;
            }
            return super.postMessage(m, ...rest);
          }
          terminate() {
            if (this.drew) window.__workersEnded += 1;
            return super.terminate();
          }
        };
      };
      const types = ['person', 'project', 'topic'];
      const many = {
        nodes: Array.from({ length: 150 }, (_, i) => ({
          slug: `p${i}`, title: `Page ${i}`, type: types[i % 3], summary: '', mention_count: 1 + (i % 7), first_seen: 1700000000, last_seen: 1700000000
        })),
        edges: Array.from({ length: 100 }, (_, i) => ({ source: `p${i}`, target: `p${i + 1}`, mutual: i % 2 === 0 })),
        sim_edges: [],
        semantic: { ready: false }
      };
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'memorymap', mem: { graph: many } },
        more: [standinMemory, countWorkerFrames],
        clock: true
      });
      await expect.poll(() => page.getByTestId('memory-map').getAttribute('data-status')).toBe('ready');
      await holdClock(page);
      const nav = await page.locator('nav .nav-item', { hasText: 'Memory map' }).boundingBox();
      await page.mouse.move(nav.x + 10, nav.y + nav.height / 2);
      await page.evaluate(() => {
        window.__mapDraws = 0;
        const clear = CanvasRenderingContext2D.prototype.clearRect;
        CanvasRenderingContext2D.prototype.clearRect = function (...args) {
          if (this.canvas.getAttribute('aria-label') === 'Memory map') window.__mapDraws += 1;
          return clear.apply(this, args);
        };
      });
      const draws = () => page.evaluate(() => window.__mapDraws);
      const workerFrames = () => page.evaluate(() => window.__workerFrames);
      const own = page.locator('canvas[aria-label="Memory map"]');
      const worker = page.locator('canvas.off');
      const sky = page.locator('canvas.sky');
      // Before the worker's picture, the page's sky layer lies under the map.
      expect(await page.getByTestId('memory-map').getAttribute('data-background')).toBe('css');
      // The worker's picture shows, and the page's own canvas is cleared
      // under it (the pointer still finds the page's canvas).
      await expect.poll(async () => {
        await page.clock.runFor(50);
        return (await worker.isVisible()) && (await own.getAttribute('class'))?.includes('clear');
      }).toBe(true);
      // The worker's picture holds the sky: the page's sky layer is hidden
      // with the page's next frame.
      await expect.poll(async () => {
        await page.clock.runFor(50);
        return sky.isVisible();
      }).toBe(false);
      const drawn = await draws();
      const asked = await workerFrames();
      await expect.poll(async () => {
        await page.clock.runFor(50);
        return (await workerFrames()) - asked;
      }).toBeGreaterThan(5);
      expect((await draws()) - drawn).toBe(0);

      // The pointer on the map: the page draws the next frame itself, and
      // the worker and its canvas are gone.
      const box = await own.boundingBox();
      await page.mouse.move(box.x + 30, box.y + box.height - 30);
      await page.mouse.move(box.x + 34, box.y + box.height - 30);
      await page.clock.runFor(100);
      expect((await draws()) - drawn).toBeGreaterThan(0);
      expect(await worker.count()).toBe(0);
      // Every worker that drew is ended (with a second one stroking the
      // lines, both are).
      const workers = await page.evaluate(() => [window.__workersDrawing, window.__workersEnded]);
      expect(workers[0]).toBeGreaterThanOrEqual(1);
      expect(workers[1]).toBe(workers[0]);
      expect(await own.getAttribute('class')).not.toContain('clear');
      // The page's sky layer is back under the page's own picture.
      expect(await sky.isVisible()).toBe(true);

      // Settled, with nobody at it: the map is on the page's own canvas.
      await page.mouse.move(nav.x + 10, nav.y + nav.height / 2);
      await page.clock.runFor(30000);
      expect(await worker.isVisible()).toBe(false);
      const inked = await own.evaluate((c) => {
        const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 3; i < px.length; i += 4) if (px[i] > 40) n += 1;
        return n;
      });
      expect(inked).toBeGreaterThan(1000);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('the pages a meaning search ranks highest pulse: sparks run along their links, and the map comes to rest again', async () => {
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'memorymap', mem: { graph, graphHits: [['ada-lovelace', 0.9], ['rust', 0.85], ['project-atlas', 0.2]] } },
        more: [standinMemory, workerFramesOnTestClock],
        clock: true
      });
      await expect.poll(() => page.getByTestId('memory-map').getAttribute('data-status')).toBe('ready');
      await holdClock(page);
      await settleMap(page);
      await page.evaluate(() => {
        window.__mapDraws = 0;
        window.__sparkDots = 0;
        const C = CanvasRenderingContext2D.prototype;
        const clear = C.clearRect;
        C.clearRect = function (...args) {
          if (this.canvas.getAttribute('aria-label') === 'Memory map') window.__mapDraws += 1;
          return clear.apply(this, args);
        };
        // A spark's bright dot is the one rectangle drawn in its colour.
        const rect = C.fillRect;
        C.fillRect = function (...args) {
          if (this.canvas.getAttribute('aria-label') === 'Memory map' && this.fillStyle === '#fff8ee') window.__sparkDots += 1;
          return rect.apply(this, args);
        };
      });
      const seen = () => page.evaluate(() => [window.__mapDraws, window.__sparkDots]);
      // A text search alone lights nothing.
      await page.getByLabel('Search memory map').fill('xy');
      await page.clock.runFor(2000);
      expect((await seen())[1]).toBe(0);
      await page.getByLabel('Search memory map').fill('lan');
      await page.clock.runFor(300);
      await expect.poll(async () => (await calls(page, 'memory_wiki_graph_query')).length).toBe(1);
      await page.clock.runFor(200);
      const [, dots] = await seen();
      expect(dots).toBeGreaterThan(0);
      // Once the sparks are gone and the glow has faded, no frame is drawn.
      await settleMap(page);
      const [rest] = await seen();
      await page.clock.runFor(3000);
      expect((await seen())[0] - rest).toBeLessThanOrEqual(1);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('while the pointer moves over the map, lights travel along its links and a shooting star crosses it; resting on it or away, it comes to rest', async () => {
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'memorymap', mem: { graph } },
        more: [standinMemory, workerFramesOnTestClock],
        clock: true
      });
      await expect.poll(() => page.getByTestId('memory-map').getAttribute('data-status')).toBe('ready');
      await holdClock(page);
      await settleMap(page);
      await page.evaluate(() => {
        const seen = (window.__seen = { draws: 0, dots: 0, meteors: 0 });
        const C = CanvasRenderingContext2D.prototype;
        const ours = (c) => c.canvas.getAttribute('aria-label') === 'Memory map';
        const clear = C.clearRect;
        C.clearRect = function (...args) {
          if (ours(this)) seen.draws += 1;
          return clear.apply(this, args);
        };
        const rect = C.fillRect;
        C.fillRect = function (...args) {
          if (ours(this) && this.fillStyle === '#fff8ee') seen.dots += 1;
          return rect.apply(this, args);
        };
        const stroke = C.stroke;
        C.stroke = function (...args) {
          if (ours(this) && this.strokeStyle === '#fff4e2') seen.meteors += 1;
          return stroke.apply(this, args);
        };
      });
      const seen = () => page.evaluate(() => ({ ...window.__seen }));
      // Nobody at the map: nothing is drawn.
      await page.clock.runFor(5000);
      expect(await seen()).toEqual({ draws: 0, dots: 0, meteors: 0 });
      // The pointer moves about an empty corner of the picture.
      const canvas = page.locator('canvas[aria-label="Memory map"]');
      const box = await canvas.boundingBox();
      for (let i = 0; i < 13; i++) {
        await page.mouse.move(box.x + 12 + (i % 2) * 3, box.y + box.height - 12);
        await page.clock.runFor(1000);
      }
      const there = await seen();
      expect(there.dots).toBeGreaterThan(0);
      expect(there.meteors).toBeGreaterThan(0);
      expect(there.draws).toBeGreaterThan(100);
      // The pointer stays where it is, resting on the picture: nobody is at
      // the map, and once what was under way has faded nothing is drawn.
      await page.clock.runFor(15000);
      const resting = await seen();
      await page.clock.runFor(5000);
      const stillResting = await seen();
      expect([stillResting.draws - resting.draws, stillResting.dots - resting.dots, stillResting.meteors - resting.meteors]).toEqual([0, 0, 0]);
      // Moving again brings the motion back.
      for (let i = 0; i < 3; i++) {
        await page.mouse.move(box.x + 14 + (i % 2) * 3, box.y + box.height - 14);
        await page.clock.runFor(500);
      }
      expect((await seen()).draws - stillResting.draws).toBeGreaterThan(10);
      // Away again: what was under way fades, then nothing is drawn.
      await page.mouse.move(box.x - 40, box.y + 20);
      await page.clock.runFor(15000);
      const rest = await seen();
      await page.clock.runFor(5000);
      const after = await seen();
      expect([after.draws - rest.draws, after.dots - rest.dots, after.meteors - rest.meteors]).toEqual([0, 0, 0]);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('a page the pointer rests on takes the focus after 120 ms: the other labels fade out, and back in when it leaves', async () => {
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'memorymap', mem: { graph } },
        more: [standinMemory, recordLabelImages, workerFramesOnTestClock],
        clock: true
      });
      await expect.poll(() => page.getByTestId('memory-map').getAttribute('data-status')).toBe('ready');
      await holdClock(page);
      await settleMap(page);
      await page.evaluate(() => {
        // Every frame of the map: when it was drawn and its labels' alphas
        // and places (CSS pixels: the middle and the top of the text).
        const frames = (window.__frames = []);
        const C = CanvasRenderingContext2D.prototype;
        const ours = (c) => c.canvas.getAttribute('aria-label') === 'Memory map';
        const clear = C.clearRect;
        C.clearRect = function (...args) {
          if (ours(this)) frames.push({ t: performance.now(), labels: {} });
          return clear.apply(this, args);
        };
        const image = C.drawImage;
        C.drawImage = function (im, x, y, ...rest) {
          const label = window.__labelImages.get(im);
          if (ours(this) && label && frames.length) {
            const dpr = this.canvas.width / this.canvas.getBoundingClientRect().width;
            frames[frames.length - 1].labels[label.t] = { a: this.globalAlpha, x: x / dpr + label.x, y: y / dpr + label.y };
          }
          return image.call(this, im, x, y, ...rest);
        };
      });
      const frames = () => page.evaluate(() => window.__frames.splice(0));
      const canvas = page.locator('canvas[aria-label="Memory map"]');
      const box = await canvas.boundingBox();
      // Into the picture over an empty corner: every label shows as it rests.
      await page.mouse.move(box.x + 12, box.y + box.height - 12);
      await page.clock.runFor(1000);
      const rest = (await frames()).at(-1).labels;
      expect(Object.keys(rest).sort()).toEqual(['Ada Lovelace', 'Project Atlas', 'Rust']);
      const R = rest.Rust.a;
      expect(R).toBeGreaterThan(0.5);
      // Onto Ada Lovelace, just above her label.
      const ada = rest['Ada Lovelace'];
      await page.mouse.move(box.x + ada.x, box.y + ada.y - 6);
      const t0 = await page.evaluate(() => performance.now());
      await page.clock.runFor(1500);
      const over = await frames();
      const rust = over.filter((f) => f.labels.Rust).map((f) => ({ t: f.t - t0, a: f.labels.Rust.a }));
      // Nothing changes for 120 ms; then Rust, no neighbour of hers, fades
      // over several frames to a trace, and her linked page keeps its label.
      expect(rust.filter((f) => f.t < 120).every((f) => f.a === R)).toBe(true);
      expect(rust.filter((f) => f.t < 120).length).toBeGreaterThan(3);
      const falling = rust.filter((f) => f.t >= 120).map((f) => f.a);
      for (let i = 1; i < falling.length; i++) expect(falling[i]).toBeLessThanOrEqual(falling[i - 1]);
      expect(new Set(falling.filter((a) => a < R - 0.02 && a > 0.2)).size).toBeGreaterThan(4);
      expect(falling.at(-1)).toBeCloseTo(R * 0.12, 2);
      expect(over.at(-1).labels['Project Atlas'].a).toBeGreaterThan(0.85);
      expect(over.at(-1).labels['Ada Lovelace'].a).toBe(1);
      // Away from the map the focus fades out, Rust's label comes back, and
      // then nothing is drawn.
      await page.mouse.move(box.x - 40, box.y + 20);
      await page.clock.runFor(15000);
      const back = (await frames()).filter((f) => f.labels.Rust).map((f) => f.labels.Rust.a);
      for (let i = 1; i < back.length; i++) expect(back[i]).toBeGreaterThanOrEqual(back[i - 1]);
      expect(new Set(back.filter((a) => a > 0.2 && a < R - 0.02)).size).toBeGreaterThan(2);
      expect(back.at(-1)).toBe(R);
      await page.clock.runFor(5000);
      expect(await frames()).toEqual([]);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('while the pointer moves over the map the unlinked pages breathe; away, they settle back and nothing is drawn', async () => {
      const lonely = { slug: 'lonely', title: 'Lonely Org', type: 'org', summary: '', mention_count: 10, first_seen: 1700000000, last_seen: 1700000000 };
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'memorymap', mem: { graph: { ...graph, nodes: [...graph.nodes, lonely] } } },
        more: [standinMemory, recordLabelImages, workerFramesOnTestClock],
        clock: true
      });
      await expect.poll(() => page.getByTestId('memory-map').getAttribute('data-status')).toBe('ready');
      await holdClock(page);
      await settleMap(page);
      await page.evaluate(() => {
        // Per frame: the images drawn (centre and alpha, device pixels) and
        // where the dust page's label went (CSS pixels).
        const frames = (window.__frames = []);
        const C = CanvasRenderingContext2D.prototype;
        const ours = (c) => c.canvas.getAttribute('aria-label') === 'Memory map';
        const clear = C.clearRect;
        C.clearRect = function (...args) {
          if (ours(this)) frames.push({ images: [], label: null, dpr: this.canvas.width / this.canvas.getBoundingClientRect().width });
          return clear.apply(this, args);
        };
        const image = C.drawImage;
        C.drawImage = function (im, x, y, ...rest) {
          if (ours(this) && frames.length) {
            const f = frames[frames.length - 1];
            const label = window.__labelImages.get(im);
            if (label?.t === 'Lonely Org') f.label = { x: x / f.dpr + label.x, y: y / f.dpr + label.y };
            f.images.push({ x: x + im.width / 2, y: y + im.height / 2, a: this.globalAlpha });
          }
          return image.call(this, im, x, y, ...rest);
        };
      });
      // The alpha of the dust page's disc in every frame: the last image
      // centred on its label's x above the label.
      const discAlphas = () =>
        page.evaluate(() =>
          window.__frames.splice(0).flatMap((f) => {
            if (!f.label) return [];
            const own = f.images.filter((im) => Math.abs(im.x - f.label.x * f.dpr) <= 1.5 && im.y < f.label.y * f.dpr);
            return own.length ? [own.at(-1).a] : [];
          })
        );
      const canvas = page.locator('canvas[aria-label="Memory map"]');
      const box = await canvas.boundingBox();
      for (let i = 0; i < 6; i++) {
        await page.mouse.move(box.x + 12 + (i % 2) * 3, box.y + box.height - 12);
        await page.clock.runFor(1000);
      }
      const over = await discAlphas();
      expect(over.length).toBeGreaterThan(100);
      // It breathes: many values, deep swings, and no jumps between frames.
      const late = over.slice(-200);
      expect(Math.max(...late) / Math.min(...late)).toBeGreaterThan(1.3);
      expect(new Set(late.map((a) => a.toFixed(3))).size).toBeGreaterThan(50);
      for (let i = 1; i < over.length; i++) expect(Math.abs(over[i] - over[i - 1])).toBeLessThan(0.05);
      // Away: it settles within a few seconds, and the map rests.
      await page.mouse.move(box.x - 40, box.y + 20);
      await page.clock.runFor(15000);
      const away = await discAlphas();
      expect(away.length).toBeGreaterThan(0);
      for (let i = 1; i < away.length; i++) expect(Math.abs(away[i] - away[i - 1])).toBeLessThan(0.05);
      await page.clock.runFor(5000);
      expect(await page.evaluate(() => window.__frames.length)).toBe(0);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('a pinch sent by the desktop program zooms the map about the pinch point', async () => {
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'memorymap', mem: { graph } },
        more: standinMemory,
        clock: true
      });
      await expect.poll(() => page.getByTestId('memory-map').getAttribute('data-status')).toBe('ready');
      await holdClock(page);
      await page.getByRole('button', { name: 'Aa' }).click();
      await settleMap(page);
      // Where the discs of two pages are: the middle of the opaque pixels of
      // each one's colour, in CSS pixels of the window.
      const discs = () =>
        page.evaluate(() => {
          const c = document.querySelector('canvas[aria-label="Memory map"]');
          const r = c.getBoundingClientRect();
          const s = c.width / r.width;
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          const colours = { ada: [255, 179, 122], atlas: [95, 212, 196] };
          const sums = Object.fromEntries(Object.keys(colours).map((k) => [k, [0, 0, 0]]));
          for (let y = 0; y < c.height; y++)
            for (let x = 0; x < c.width; x++) {
              const o = (y * c.width + x) * 4;
              if (d[o + 3] < 100) continue;
              for (const [k, [cr, cg, cb]] of Object.entries(colours))
                if (Math.abs(d[o] - cr) + Math.abs(d[o + 1] - cg) + Math.abs(d[o + 2] - cb) < 40) {
                  sums[k][0] += x;
                  sums[k][1] += y;
                  sums[k][2] += 1;
                }
            }
          const at = ([x, y, n]) => (n ? { x: r.left + x / n / s, y: r.top + y / n / s, n } : null);
          return { ada: at(sums.ada), atlas: at(sums.atlas), inner: innerHeight };
        });
      const before = await discs();
      // Twice as large about a point between and above them, which stays
      // where it is: y is measured from the window's bottom.
      const P = { x: (before.ada.x + before.atlas.x) / 2, y: Math.min(before.ada.y, before.atlas.y) - 30 };
      await page.evaluate(([x, y]) => window.__TARNWICK__.emit('tarnwick:magnify', { x, y, delta: 1 }), [P.x, before.inner - P.y]);
      const after = await discs();
      for (const k of ['ada', 'atlas']) {
        expect(Math.abs(after[k].x - (P.x + 2 * (before[k].x - P.x)))).toBeLessThan(4);
        expect(Math.abs(after[k].y - (P.y + 2 * (before[k].y - P.y)))).toBeLessThan(4);
        // Its disc grew (up to the largest a disc is drawn).
        expect(after[k].n / before[k].n).toBeGreaterThan(2.5);
      }
      // Bad steps are ignored.
      await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:magnify', { x: 'a', y: 1, delta: 1 }));
      expect(await discs()).toEqual(after);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('paints its background on the GPU where the GPU draws, the same picture as the CSS one kept for a software renderer or no WebGL', async () => {
      // The same random numbers in every page (nebulae, stars, grain), so
      // the pictures can be set side by side.
      const seeded = () => {
        let x = 12345;
        Math.random = () => ((x = (Math.imul(x, 1103515245) + 12345) >>> 0) / 4294967296);
      };
      // The test browser's GL is SwiftShader; these make it look like a GPU,
      // or take WebGL away.
      const gpuNamed = () => {
        const get = WebGLRenderingContext.prototype.getParameter;
        WebGLRenderingContext.prototype.getParameter = function (p) {
          return p === 0x9246 ? 'Mesa Intel(R) UHD Graphics 620 (KBL GT2)' : get.call(this, p);
        };
      };
      const noWebgl = () => {
        const get = HTMLCanvasElement.prototype.getContext;
        HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
          return /webgl/.test(type) ? null : get.call(this, type, ...rest);
        };
      };
      // What the desktop program says of this machine's GL, and a count of
      // the WebGL contexts the page asks for.
      const hostSays = (o) => {
        window.__TARNWICK__.gpu = o.hostGpu;
        const get = HTMLCanvasElement.prototype.getContext;
        window.__webglAsked = 0;
        HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
          if (/webgl/.test(type)) window.__webglAsked++;
          return get.call(this, type, ...rest);
        };
      };
      // With reduced motion the film grain lies still, at one offset in
      // every picture.
      const still = () => {
        const media = window.matchMedia.bind(window);
        window.matchMedia = (q) =>
          /prefers-reduced-motion: reduce/.test(q)
            ? { matches: true, media: q, addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {} }
            : media(q);
      };
      const look = async (more, hostGpu) => {
        const { page, problems } = await openPage(b, '/settings', {
          hostGpu,
          daemon: { pendingPage: 'memorymap', mem: { graph } },
          more: [standinMemory, seeded, still, ...more],
          clock: true
        });
        const map = page.getByTestId('memory-map');
        await expect.poll(() => map.getAttribute('data-status')).toBe('ready');
        await holdClock(page);
        await settleMap(page);
        // The window's picture on a grid of points 24 px apart over the map,
        // decoded in the page itself; null where the map's own layer (pages,
        // links, stars) covers the background with more than the film
        // grain (alpha 3) it lays over all of it.
        const box = await map.boundingBox();
        const png = (await page.screenshot({ animations: 'allow' })).toString('base64');
        const points = await page.evaluate(async ([b64, box]) => {
          const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
          const img = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
          const c = new OffscreenCanvas(img.width, img.height);
          const ctx = c.getContext('2d');
          ctx.drawImage(img, 0, 0);
          const s = img.width / innerWidth;
          const top = document.querySelector('canvas[aria-label="Memory map"]');
          const tr = top.getBoundingClientRect();
          const ts = top.width / tr.width;
          const own = top.getContext('2d').getImageData(0, 0, top.width, top.height).data;
          const covered = (x, y) => {
            const px = Math.floor((x - tr.left) * ts);
            const py = Math.floor((y - tr.top) * ts);
            for (let dy = -2; dy <= 2; dy++)
              for (let dx = -2; dx <= 2; dx++) if (own[((py + dy) * top.width + px + dx) * 4 + 3] > 3) return true;
            return false;
          };
          const at = (x, y) => (covered(x, y) ? null : Array.from(ctx.getImageData(Math.floor(x * s), Math.floor(y * s), 1, 1).data.slice(0, 3)));
          const out = [];
          for (let y = box.y + 10; y < box.y + box.height - 10; y += 24)
            for (let x = box.x + 10; x < box.x + box.width - 10; x += 24) out.push(at(x, y));
          // The two bottom corners, which the vignette darkens most (a
          // point's place in it: 0.55 and less is clear, 1 its rim), every
          // 4 px.
          const rim = [];
          for (let y = box.y + box.height - 100; y < box.y + box.height - 4; y += 4)
            for (const x0 of [box.x + 4, box.x + box.width - 164])
              for (let x = x0; x < x0 + 160; x += 4) {
                const v = Math.hypot(((x - box.x) / box.width - 0.5) / 1.3, ((y - box.y) / box.height - 0.45) / 1.1);
                if (v > 0.59) rim.push(at(x, y));
              }
          return { out, rim };
        }, [png, box]);
        const warnings = (await calls(page, 'frontend_log'))
          .map((c) => c.args)
          .filter((a) => a.level === 'warn' && a.scope === 'memory-map')
          .map((a) => a.message);
        const result = {
          background: await map.getAttribute('data-background'),
          gpuCanvas: await page.locator('canvas.bg').isVisible(),
          warnings,
          points: points.out,
          rim: points.rim,
          asked: await page.evaluate(() => window.__webglAsked ?? null)
        };
        if (result.background === 'shader') {
          // A lost context leaves the CSS background until it is restored.
          const context = (how) =>
            page.evaluate((how) => {
              window.__lose ??= document.querySelector('canvas.bg').getContext('webgl').getExtension('WEBGL_lose_context');
              window.__lose[how]();
            }, how);
          await context('loseContext');
          await expect.poll(() => map.getAttribute('data-background')).toBe('css');
          expect(await page.locator('canvas.bg').isVisible()).toBe(false);
          await context('restoreContext');
          await expect.poll(() => map.getAttribute('data-background')).toBe('shader');
          result.lost = (await calls(page, 'frontend_log')).map((c) => c.args.message).filter((m) => /background shader/.test(m));
        }
        expect(problems).toEqual([]);
        await page.close();
        return result;
      };
      // The desktop program knows there is no GPU: no context is asked for,
      // whatever WebGL would say.
      const noGpu = await look([gpuNamed, hostSays], false);
      expect({ ...noGpu, points: null, rim: undefined }).toEqual({
        background: 'css',
        gpuCanvas: false,
        warnings: ['background shader unavailable, CSS fallback: software renderer: no GPU render node on this machine'],
        points: null,
        asked: 0
      });
      const software = await look([]);
      expect(software.background).toBe('css');
      expect(software.gpuCanvas).toBe(false);
      expect(software.warnings).toHaveLength(1);
      expect(software.warnings[0]).toMatch(/^background shader unavailable, CSS fallback: software renderer .*SwiftShader/);
      const none = await look([noWebgl]);
      expect({ ...none, points: null, rim: undefined }).toEqual({
        background: 'css',
        gpuCanvas: false,
        warnings: ['background shader unavailable, CSS fallback: no WebGL context'],
        points: null,
        asked: null
      });
      // Pixel by pixel the largest and the mean difference between two
      // pictures (the CSS gradients are dithered a few levels apart from one
      // draw to another, at single points). Only points the map's layer
      // leaves clear in both count.
      const apart = (p, q) => {
        const d = p.flatMap((v, i) => (v && q[i] ? [Math.max(...v.map((c, k) => Math.abs(c - q[i][k])))] : []));
        expect(d.length).toBeGreaterThan(p.length / 2);
        return { most: Math.max(...d), mean: d.reduce((a, x) => a + x, 0) / d.length };
      };
      for (const other of [none, noGpu]) {
        const d = apart(other.points, software.points);
        expect(d.most).toBeLessThanOrEqual(5);
        expect(d.mean).toBeLessThan(1);
      }
      const gpu = await look([gpuNamed, hostSays], true);
      expect({ ...gpu, points: null, rim: undefined }).toEqual({
        background: 'shader',
        gpuCanvas: true,
        warnings: [],
        points: null,
        asked: 1,
        lost: ['background shader unavailable, CSS fallback: WebGL context lost']
      });
      // The shader paints what the CSS background and the glow sprites do:
      // within a few levels everywhere (a level on average), the nebulae
      // included, which are up to ten levels over the dark base.
      const shaded = apart(gpu.points, software.points);
      // The bottom corners: the vignette darkens them by a level or two,
      // the same in both; over a hundred points and the three channels the
      // mean of their differences tells one that goes all the way to its
      // rim colour (half a level darker there) from one that goes 60 % of
      // the way.
      const d = gpu.rim.flatMap((v, i) => (v && software.rim[i] ? v.map((c, k) => c - software.rim[i][k]) : []));
      expect(d.length).toBeGreaterThan((3 * gpu.rim.length) / 2);
      expect(Math.abs(d.reduce((a, x) => a + x, 0) / d.length)).toBeLessThan(0.33);
    }, 90000);

    it('says when the daemon cannot be reached and retries, and when there is nothing yet', async () => {
      const { page, problems } = await open(b, 'memorymap', { graph }, { fail: { memory_wiki_graph: 'connection refused' } });
      await expect.poll(() => page.getByText("Couldn't reach the memory daemon.").count()).toBe(1);
      await page.getByRole('button', { name: 'Retry' }).click();
      await expect.poll(() => page.getByTestId('memory-map').getAttribute('data-status')).toBe('ready');
      await page.evaluate(() => (window.__daemon.mem.graph = { nodes: [], edges: [], sim_edges: [], semantic: { ready: false } }));
      await page.locator('nav .nav-item', { hasText: 'Wiki' }).click();
      await page.locator('nav .nav-item', { hasText: 'Memory map' }).click();
      await expect.poll(() => page.getByText('Nothing here yet. Tarnwick is still getting to know you.').count()).toBe(1);

      // The embedding model could not be fetched: the map says semantic search
      // is off and why, empty or not.
      const reason = 'HTTP 404 from the model host';
      await page.evaluate((why) => (window.__daemon.mem.graph = {
        nodes: [], edges: [], sim_edges: [], semantic: { ready: false, embedded: 0, off_reason: why }
      }), reason);
      await page.locator('nav .nav-item', { hasText: 'Wiki' }).click();
      await page.locator('nav .nav-item', { hasText: 'Memory map' }).click();
      await expect.poll(() => page.getByTestId('semantic-off').textContent()).toContain(
        'Search by meaning is off: Tarnwick could not load the model it needs.'
      );
      // The daemon's reason is behind the closed "Details", not in the sentence.
      expect(await page.getByTestId('semantic-off').textContent()).not.toContain(reason);
      const offDetail = page.getByTestId('semantic-off-detail');
      expect(await offDetail.evaluate((d) => d.open)).toBe(false);
      expect(await offDetail.textContent()).toContain(reason);
      expect(await page.getByText('Nothing here yet. Tarnwick is still getting to know you.').count()).toBe(0);
      await page.evaluate((why) => (window.__daemon.mem.graph.nodes = [
        { slug: 'ada', title: 'Ada', type: 'person', summary: '', mention_count: 2, first_seen: 1700000000, last_seen: 1700000000 }
      ]), reason);
      await page.locator('nav .nav-item', { hasText: 'Wiki' }).click();
      await page.locator('nav .nav-item', { hasText: 'Memory map' }).click();
      await expect.poll(() => page.getByTestId('memory-map').getAttribute('data-status')).toBe('ready');
      await expect.poll(() => page.getByTestId('semantic-off').textContent()).toContain(
        'Search by meaning is off: Tarnwick could not load the model it needs.'
      );
      // The daemon's reason is behind the closed "Details", not in the sentence.
      expect(await page.getByTestId('semantic-off').textContent()).not.toContain(reason);
      expect(await offDetail.evaluate((d) => d.open)).toBe(false);
      expect(await page.getByTestId('semantic-off-detail').textContent()).toContain(reason);
      expect(await page.getByLabel('Search memory map').getAttribute('placeholder')).toBe('find a memory');
      // The model loads later: back on the map, the last visit's graph is
      // drawn at once and the new answer replaces it, and the text follows it.
      await page.evaluate(() => (window.__daemon.mem.graph.semantic = { ready: true, embedded: 1 }));
      await page.locator('nav .nav-item', { hasText: 'Wiki' }).click();
      await page.locator('nav .nav-item', { hasText: 'Memory map' }).click();
      await expect.poll(() => page.getByTestId('semantic-off').count()).toBe(0);
      expect(problems).toEqual([]);
      await page.close();
    });
  });
});
