import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { createServer } from 'node:net';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls } from './browser.js';

if (!haveChromium) console.warn(`tutorial page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

// A loopback port where nothing listens: the video host of a user who is offline.
async function closedPort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = /** @type {import('node:net').AddressInfo} */ (s.address());
  await new Promise((r) => s.close(r));
  return port;
}

describe.skipIf(!haveChromium)('tutorials and videos', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  let host = '';
  beforeAll(async () => {
    host = `http://127.0.0.1:${await closedPort()}`;
    b = await startBrowser({ media: [host] });
  });
  afterAll(async () => {
    await b?.close();
  });

  const configured = () => ({
    videos: { 'voice-tutorial': `${host}/voice.mp4`, 'aquarium-tutorial': `${host}/aquarium.mp4` },
    playlist: 'https://guides.example.com/list'
  });
  const heading = (page) => page.locator('header.hero h1');
  const nav = (page, title) => page.locator('nav .nav-item', { hasText: title });
  const dialog = (page) => page.getByRole('dialog');

  it('lists the configured videos and runs the four rows; replays survive a missing onboarding window', async () => {
    const { page, problems } = await openPage(b, '/settings', {
      daemon: { pendingPage: 'tutorials', tutorialVideos: configured() }
    });
    await expect.poll(() => heading(page).textContent()).toBe('Tutorials');
    const watch = page.getByTestId('watch-card');
    await expect.poll(() => watch.locator('.row-title').allTextContents()).toEqual(['The aquarium', 'Voice dictation']);
    expect(await watch.locator('.hint').first().textContent()).toBe(
      'Where you talk to Tarnwick, and how it answers from what it has seen.'
    );
    const rows = page.locator('[data-testid^="tutorial-"] .row-title');
    expect(await rows.allTextContents()).toEqual([
      'Normal and Edit Mode',
      'LinkedIn tutorial',
      'Video guides',
      'Replay onboarding'
    ]);

    // The desktop program does not know the replay commands: nothing breaks.
    await page.getByTestId('tutorial-reps').getByRole('button', { name: 'Start' }).click();
    await page.getByTestId('tutorial-linkedin').getByRole('button', { name: 'Start' }).click();
    await page.getByTestId('tutorial-guides').getByRole('button', { name: 'Open' }).click();
    await expect.poll(async () => (await calls(page, 'plugin:opener|open_url')).map((c) => c.args)).toEqual([
      { url: 'https://guides.example.com/list' }
    ]);
    expect((await calls(page, 'start_tutorial_replay')).map((c) => c.args)).toEqual([
      { tutorial: 'reps' },
      { tutorial: 'linkedin' }
    ]);

    await page.evaluate(() => {
      localStorage.setItem('tarnwick-onboarding', '{"step":4}');
      localStorage.setItem('tarnwick-onboarding-step', '4');
    });
    await page.getByTestId('tutorial-onboarding').getByRole('button', { name: 'Replay' }).click();
    await expect.poll(async () => (await calls(page, 'close_settings_window')).length).toBe(1);
    const sent = (await calls(page)).map((c) => c.cmd);
    expect(sent.indexOf('restart_onboarding')).toBeLessThan(sent.indexOf('close_settings_window'));
    expect(
      await page.evaluate(() => [localStorage.getItem('tarnwick-onboarding'), localStorage.getItem('tarnwick-onboarding-step')])
    ).toEqual([null, null]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it("offers the Tutorial button on the feature pages, opening the page's video or else the guides, and elsewhere only with a video", async () => {
    const drop = () => (window.__handlers.aquarium_active = () => window.__daemon.dropActive === true);
    const { page, problems } = await openPage(b, '/settings', {
      daemon: { pendingPage: 'privacy', tutorialVideos: configured() },
      more: drop
    });
    const button = page.getByRole('button', { name: 'Tutorial', exact: true });
    const cases = [
      // [sidebar entry, heading, what the button opens: a video, the guides, or no button]
      ['Voice dictation', 'Voice dictation', 'Voice dictation'],
      ['Aquarium', 'Aquarium', 'The aquarium'],
      ['Edit mode', 'Edit mode', 'guides'],
      ['Inline rewrite', 'Inline rewrite', 'guides'],
      ['Import memory', 'Import memory', 'guides'],
      ['MCP', 'MCP', null],
      ['Privacy', 'Privacy', null],
      ['Timeline', 'Timeline', null],
      ['Reminders', 'Reminders', null]
    ];
    // The offered videos are read once the page is up.
    await nav(page, 'Voice dictation').click();
    await expect.poll(() => button.count()).toBe(1);
    const seen = [];
    for (const [entry, title] of cases) {
      await nav(page, entry).click();
      await expect.poll(() => heading(page).textContent()).toBe(title);
      if ((await button.count()) === 0) {
        seen.push([entry, title, null]);
        continue;
      }
      const before = (await calls(page, 'plugin:opener|open_url')).length;
      await button.click();
      if ((await dialog(page).count()) > 0 || (await calls(page, 'plugin:opener|open_url')).length === before) {
        await expect.poll(() => dialog(page).count()).toBe(1);
        seen.push([entry, title, await dialog(page).getAttribute('aria-label')]);
        await page.getByRole('button', { name: 'Close video' }).click();
        await expect.poll(() => dialog(page).count()).toBe(0);
      } else {
        expect((await calls(page, 'plugin:opener|open_url')).at(-1).args).toEqual({ url: 'https://guides.example.com/list' });
        seen.push([entry, title, 'guides']);
      }
    }
    expect(seen).toEqual(cases);
    // The aquarium header names the style in use.
    await nav(page, 'Aquarium').click();
    await expect.poll(() => page.locator('.tagline').textContent()).toBe(
      'The chat panel that waits at the edge of your screen, where you talk to Tarnwick.'
    );
    await page.evaluate(() => (window.__daemon.dropActive = true));
    await nav(page, 'Privacy').click();
    await nav(page, 'Aquarium').click();
    await expect.poll(() => page.locator('.tagline').textContent()).toBe('The drop at the edge of your screen, where you talk to Tarnwick.');
    // The opened videos' host is offline.
    expect(problems.filter((p) => !/ERR_CONNECTION_REFUSED/.test(p))).toEqual([]);
    await page.close();
  });

  it('without configured addresses offers no video, no guides row and no Tutorial button', async () => {
    const tour = { id: 'd', page: 'dictation', tutorial: 'voice-tutorial', glow_until: Math.floor(Date.now() / 1000) + 3600 };
    const { page, problems } = await openPage(b, '/settings', {
      daemon: { pendingPage: 'tutorials', tour, reduceEffects: true }
    });
    await expect.poll(() => page.locator('[data-testid^="tutorial-"]').count()).toBe(3);
    expect(await page.getByTestId('watch-card').count()).toBe(0);
    expect(await page.getByTestId('tutorial-guides').count()).toBe(0);
    await nav(page, 'Voice dictation').click();
    await expect.poll(() => heading(page).textContent()).toBe('Voice dictation');
    expect(await page.getByRole('button', { name: 'Tutorial', exact: true }).count()).toBe(0);
    // The page has no video to offer, so the whole header glows; reduced
    // visual effects keep the glow still.
    const hero = page.locator('header.hero');
    await expect.poll(() => hero.getAttribute('class')).toContain('tour-glow');
    expect(await hero.evaluate((e) => getComputedStyle(e).animationName)).toBe('none');
    await page.evaluate(() => (window.__daemon.reduceEffects = false));
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:open-settings', { page: 'dictation' }));
    await expect.poll(() => hero.evaluate((e) => getComputedStyle(e).animationName)).toBe('tour-pulse');
    // It pulses a few times and then rests: nothing on the idle page is
    // animated without end.
    const iterations = () =>
      page.evaluate(() => document.getAnimations().map((a) => a.effect.getComputedTiming().iterations));
    expect(await iterations()).toContain(3);
    expect(await iterations()).not.toContain(Infinity);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a video that cannot load shows the offline notice; Escape closes only the player', async () => {
    const { page, problems } = await openPage(b, '/settings', {
      daemon: { pendingPage: 'tutorials', tutorialVideos: configured() }
    });
    await page.getByTestId('watch-card').getByRole('button', { name: /Voice dictation/ }).click();
    await expect.poll(() => dialog(page).getAttribute('aria-label')).toBe('Voice dictation');
    const notice = dialog(page).getByRole('alert');
    await expect
      .poll(() => notice.locator('p').textContent())
      .toBe("Couldn't load this one. The videos stream from the web, so this usually means you're offline.");
    await notice.getByRole('button', { name: 'Open in browser' }).click();
    await expect.poll(async () => (await calls(page, 'plugin:opener|open_url')).map((c) => c.args)).toEqual([
      { url: `${host}/voice.mp4` }
    ]);

    await page.keyboard.press('Escape');
    await expect.poll(() => dialog(page).count()).toBe(0);
    expect(await calls(page, 'close_settings_window')).toEqual([]);

    // Opening again tries again; a click on the backdrop closes.
    await page.getByTestId('watch-card').getByRole('button', { name: /The aquarium/ }).click();
    await expect.poll(() => dialog(page).count()).toBe(1);
    await page.getByTestId('video-backdrop').click({ position: { x: 5, y: 5 } });
    await expect.poll(() => dialog(page).count()).toBe(0);
    expect(problems.filter((p) => !/ERR_CONNECTION_REFUSED/.test(p))).toEqual([]);
    await page.close();
  });

  it('the header button previews after a short rest, never behind the player, and the tour glow follows it', async () => {
    const tour = {
      id: 'voice-day',
      page: 'dictation',
      tutorial: 'voice-tutorial',
      glow_until: Math.floor(Date.now() / 1000) + 3600
    };
    const { page, problems } = await openPage(b, '/settings', {
      daemon: { pendingPage: 'dictation', tutorialVideos: configured(), tour },
      clock: true
    });
    const button = page.getByRole('button', { name: 'Tutorial', exact: true });
    const preview = page.getByTestId('tutorial-preview');
    await expect.poll(() => button.count()).toBe(1);
    // The page has a video: its button glows, not the whole header.
    await expect.poll(() => button.getAttribute('class')).toContain('tour-glow');
    expect(await page.locator('header.hero').getAttribute('class')).not.toContain('tour-glow');

    await button.hover();
    await page.clock.runFor(100);
    await page.mouse.move(5, 300);
    await page.clock.runFor(500);
    expect(await preview.count()).toBe(0);

    await button.hover();
    await page.clock.runFor(200);
    await expect.poll(() => preview.count()).toBe(1);
    expect(await preview.locator('.preview-title').textContent()).toBe('Voice dictation');
    expect(await preview.getByText('Click to watch').count()).toBe(1);
    const attrs = await preview.locator('video').evaluate((v) => [v.muted, v.loop, v.playsInline, v.preload]);
    expect(attrs).toEqual([true, true, true, 'metadata']);
    await page.mouse.move(5, 300);
    await expect.poll(() => preview.count()).toBe(0);

    // Clicked within the rest time: the player opens and no preview comes.
    await button.hover();
    await page.clock.runFor(100);
    await button.click();
    await page.clock.runFor(500);
    await expect.poll(() => dialog(page).count()).toBe(1);
    expect(await preview.count()).toBe(0);
    // Opening the day's tutorial acknowledged the tour's call to action.
    await expect.poll(() => button.getAttribute('class')).not.toContain('tour-glow');
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem('tarnwick-tour-ack')))).toEqual({
      'voice-day:nav': true,
      'voice-day:cta': true
    });

    // Hiding the dashboard closes the player; a deep link opens it again.
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:dashboard-hidden', null));
    await expect.poll(() => dialog(page).count()).toBe(0);
    await nav(page, 'Privacy').click();
    await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:open-settings', { page: 'tutorials/voice-tutorial' }));
    await expect.poll(() => heading(page).textContent()).toBe('Voice dictation');
    await expect.poll(() => dialog(page).count()).toBe(1);
    expect(problems.filter((p) => !/ERR_CONNECTION_REFUSED/.test(p))).toEqual([]);
    await page.close();
  });
});
