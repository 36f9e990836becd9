import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls } from './browser.js';

if (!haveChromium) console.warn(`settings page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

describe.skipIf(!haveChromium)('settings window', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  const heading = (page) => page.locator('header.hero h1');
  const nav = (page, title) => page.locator('nav .nav-item', { hasText: title });

  describe('frame and navigation', () => {
    it('draws the sidebar groups, navigates by click, by the pending page and by the open-settings event', async () => {
      const { page, problems } = await openPage(b, '/settings', { daemon: { pendingPage: 'exclusions' } });
      // The page the desktop program asked for before the window could hear it.
      await expect.poll(() => heading(page).textContent()).toBe('Ignore list');
      await expect.poll(() => page.locator('.tagline').textContent()).toBe('Apps and websites Tarnwick never captures.');
      const groups = await page.locator('.group-title').allTextContents();
      expect(groups).toEqual(['Overview', 'Features', 'Memory', 'Account', 'Help & community']);
      // No community link is set up here: Community is left out of the sidebar.
      await expect.poll(() => page.locator('nav .nav-item').count()).toBe(20);
      expect(await nav(page, 'Community').count()).toBe(0);
      expect(await nav(page, 'Ignore list').getAttribute('aria-current')).toBe('page');

      await nav(page, 'Privacy').click();
      await expect.poll(() => heading(page).textContent()).toBe('Privacy');
      expect(await page.locator('.tagline').textContent()).toBe('Your memory stays on your device.');

      // Requests from the desktop program: a known page, a deep link with a
      // sub-path, and an unknown page, which is ignored.
      const emit = (p) => page.evaluate((pg) => window.__TARNWICK__.emit('tarnwick:open-settings', { page: pg }), p);
      await emit('exclusions');
      await expect.poll(() => heading(page).textContent()).toBe('Ignore list');
      await emit('nosuchpage');
      await emit('privacy/anything');
      await expect.poll(() => heading(page).textContent()).toBe('Privacy');
      await emit('nosuchpage');
      await page.waitForTimeout(100);
      expect(await heading(page).textContent()).toBe('Privacy');

      expect(await page.locator('.version').textContent()).toBe('Version 0.1.69');
      // The host kept its own data on the bridge object.
      expect(await page.evaluate(() => window.__TARNWICK__.hostData)).toBe('kept');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('fetches with its document the faces it opens in, and only those', async () => {
      const { page, problems } = await openPage(b, '/settings');
      await expect.poll(() => page.locator('[data-testid="home-page"] .greeting h1').textContent()).toBe('Welcome back.');
      // Each text face is one file per weight for Latin letters.
      const used = await page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts]
          .filter((f) => f.status === 'loaded' && f.family.replace(/"/g, '') === 'Inter')
          .filter((f) => /^U\+0+-0*FF\b/i.test(f.unicodeRange))
          .map((f) => `fonts/inter/inter-${f.style}-${f.weight}-latin.woff2`)
          .sort();
      });
      const fetchedAhead = await page.evaluate(() =>
        [...document.querySelectorAll('link[rel="preload"][as="font"]')].map((l) => l.getAttribute('href').replace(/^\.\//, ''))
      );
      expect(used.length).toBeGreaterThan(0);
      expect(fetchedAhead.filter((f) => f.startsWith('fonts/inter/')).sort()).toEqual(used);
      expect(problems).toEqual([]);
      await page.close();
    });

    it("loads no other page's code at start, and a page's code once its entry is pointed at or tabbed to", async () => {
      const { page, problems } = await openPage(b, '/settings', { clock: true });
      await expect.poll(() => page.locator('[data-testid="home-page"] .greeting h1').textContent()).toBe('Welcome back.');
      // Vite links each module it fetches on demand from the document's head.
      const fetched = (file) => page.evaluate((f) => document.querySelector(`link[href*="/${f}."]`) !== null, file);
      // Long after start, with the window left alone.
      await page.clock.runFor(60000);
      for (const file of ['TimelinePage', 'WikiPage', 'ReleaseNotesPage']) expect(await fetched(file)).toBe(false);
      await nav(page, 'Wiki').hover();
      await expect.poll(() => fetched('WikiPage')).toBe(true);
      expect(await fetched('ReleaseNotesPage')).toBe(false);
      await nav(page, "What's new").focus();
      await expect.poll(() => fetched('ReleaseNotesPage')).toBe(true);
      await nav(page, 'Wiki').click();
      await expect.poll(() => heading(page).textContent()).toBe('Wiki');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('has a page for every sidebar entry', async () => {
      const { page } = await openPage(b, '/settings', { daemon: { flagsVisible: true } });
      // The developer group joins once the flag panel has answered.
      await expect.poll(() => page.locator('nav .nav-item').count(), { timeout: 10000 }).toBe(21);
      const titles = await page.locator('nav .nav-item').allTextContents();
      for (const title of titles) {
        await nav(page, title).click();
        // Pages load on their first visit: a loaded machine may take a while.
        await expect.poll(() => page.locator('nav .nav-item.active').textContent(), { timeout: 10000 }).toBe(title);
        await expect.poll(() => page.locator('.column > .notice').count(), { timeout: 10000 }).toBe(0);
        expect(await page.getByText('This page is not part of this build yet.').count()).toBe(0);
      }
      await page.close();
    });

    it('fits every page into a small window: nothing runs off its right edge', async () => {
      // Screens of 1280 x 720 and less fit the window to them (at scale 2, a
      // 1280 x 800 screen is 640 x 400 of room).
      const { page } = await openPage(b, '/settings', { daemon: { flagsVisible: true } });
      await expect.poll(() => page.locator('nav .nav-item').count(), { timeout: 10000 }).toBe(21);
      const titles = await page.locator('nav .nav-item').allTextContents();
      const overflow = [];
      for (const size of [{ width: 900, height: 640 }, { width: 640, height: 400 }]) {
        await page.setViewportSize(size);
        for (const title of titles) {
          await nav(page, title).click();
          await expect.poll(() => page.locator('nav .nav-item.active').textContent(), { timeout: 10000 }).toBe(title);
          await expect.poll(() => page.locator('.column > .notice').count(), { timeout: 10000 }).toBe(0);
          const wide = await page.evaluate((w) => {
            const out = [];
            for (const e of document.querySelectorAll('.column *')) {
              const r = e.getBoundingClientRect();
              if (r.width > 0 && r.right > w + 1 && getComputedStyle(e).visibility !== 'hidden') {
                out.push(`${e.tagName.toLowerCase()}.${[...e.classList].join('.')} ends at ${Math.round(r.right)}`);
              }
            }
            return [...new Set(out)].slice(0, 3);
          }, size.width);
          if (wide.length) overflow.push(`${size.width}x${size.height} ${title}: ${wide.join(', ')}`);
        }
      }
      expect(overflow).toEqual([]);
      await page.close();
    });

    it('opens on the home page, and the sidebar shades its overflowing edges from the start', async () => {
      const { page, problems } = await openPage(b, '/settings');
      await expect.poll(() => page.locator('.column > [data-testid="home-page"] .greeting h1').textContent()).toBe('Welcome back.');
      expect(await nav(page, 'Home').getAttribute('aria-current')).toBe('page');

      // 720 px of window: the page list runs off the bottom.
      const list = page.locator('nav.nav-list');
      const fades = () => list.evaluate((el) => [el.classList.contains('fade-top'), el.classList.contains('fade-bottom')]);
      await expect.poll(fades).toEqual([false, true]);
      await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await expect.poll(fades).toEqual([true, false]);
      await list.evaluate((el) => (el.scrollTop = 40));
      await expect.poll(fades).toEqual([true, true]);
      // A window tall enough for the whole list shades neither edge.
      await page.setViewportSize({ width: 1000, height: 1600 });
      await expect.poll(fades).toEqual([false, false]);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('says why the background service cannot start, offers the way out and goes away once it runs', async () => {
      const service = {
        phase: 'config_hold',
        error: 'invalid value for `mcp_port` at line 1: expected an integer from 0 to 65535, found a string',
        settings_file: '/home/u/.tarnwick/config.toml'
      };
      const { page, problems } = await openPage(b, '/settings', { daemon: { service } });
      const box = page.getByTestId('service-problem');
      await expect.poll(() => box.count()).toBe(1);
      const text = await box.textContent();
      expect(text).toContain("Tarnwick's background service can't start");
      expect(text).toContain('Your settings file /home/u/.tarnwick/config.toml has a mistake:');
      expect(text).toContain('invalid value for `mcp_port` at line 1: expected an integer from 0 to 65535');
      expect(text).toContain('starts the service by itself as soon as the file reads');
      await box.getByRole('button', { name: 'Reset settings to defaults' }).click();
      await expect.poll(() => box.textContent()).toContain('The old file is kept as /home/u/.tarnwick/config.toml.broken');
      expect((await calls(page, 'reset_settings_file')).length).toBe(1);
      // The service came up: the notice leaves by itself.
      await page.evaluate(() =>
        window.__TARNWICK__.emit('tarnwick:daemon-status', { phase: 'running', error: '', settings_file: 'x' })
      );
      await expect.poll(() => box.count()).toBe(0);
      // A crash loop offers a retry instead of a reset.
      await page.evaluate(() =>
        window.__TARNWICK__.emit('tarnwick:daemon-status', { phase: 'crash_loop_hold', error: 'Error: disk full', settings_file: 'x' })
      );
      await expect.poll(() => box.textContent()).toContain('It keeps stopping right after it starts.');
      // The service's own error is the closed detail under the sentence.
      const crashDetail = box.getByTestId('service-problem-detail');
      expect(await crashDetail.evaluate((d) => d.open)).toBe(false);
      expect(await crashDetail.textContent()).toContain('Error: disk full');
      await box.getByRole('button', { name: 'Try again' }).click();
      await expect.poll(async () => (await calls(page, 'restart_daemon')).length).toBe(1);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('says which keys of the settings file do nothing, with the nearest real key', async () => {
      const settingsNotes = [
        'config.toml line 1: capture_intervl_ms is not a Tarnwick setting, so it changes nothing. Did you mean capture_interval_ms?',
        'config.toml line 2: capture_enabled is not a Tarnwick setting, so it changes nothing.'
      ];
      const { page, problems } = await openPage(b, '/settings', { daemon: { settingsNotes } });
      const box = page.getByTestId('settings-notes');
      await expect.poll(() => box.count()).toBe(1);
      const text = await box.textContent();
      expect(text).toContain('Your settings file has keys Tarnwick does not know');
      for (const n of settingsNotes) expect(text).toContain(n);
      // The user fixes the file: the banner goes within seconds, without
      // anything else happening on the page.
      await page.evaluate(() => {
        window.__daemon.settingsNotes = [];
      });
      await expect.poll(() => box.count(), { timeout: 9000 }).toBe(0);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('says when the data is newer than this program', async () => {
      const storeNotice =
        'This Tarnwick (0.1.70) is older than your data, which a newer version has already updated. It keeps working, without what the newer version added. Install the newest Tarnwick to have everything again.';
      const { page, problems } = await openPage(b, '/settings', { daemon: { storeNotice } });
      const box = page.getByTestId('store-notice');
      await expect.poll(() => box.count()).toBe(1);
      expect(await box.textContent()).toContain('Your data is newer than this Tarnwick');
      expect(await box.textContent()).toContain(storeNotice);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('a repeated request for the page shown re-reads its data', async () => {
      const { page, problems } = await openPage(b, '/settings', { daemon: { pendingPage: 'exclusions' } });
      await expect.poll(async () => (await calls(page, 'blacklist_get')).length).toBe(1);
      await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:open-settings', { page: 'exclusions' }));
      await expect.poll(async () => (await calls(page, 'blacklist_get')).length).toBe(2);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('with the flag panel hidden, a request for the developer page lands on it and shows nothing', async () => {
      const { page, problems } = await openPage(b, '/settings', { daemon: { pendingPage: 'debug' } });
      await expect.poll(async () => (await calls(page, 'settings_take_pending_page')).length).toBe(1);
      // On it: no other page is marked, nothing is drawn in its place.
      await expect.poll(() => page.locator('nav .nav-item.active').count()).toBe(0);
      expect(await page.locator('header.hero').count()).toBe(0);
      expect(await page.locator('.column').evaluate((c) => c.innerText.trim())).toBe('');
      expect(await page.locator('.group-title').allTextContents()).toEqual(['Overview', 'Features', 'Memory', 'Account', 'Help & community']);
      await expect.poll(() => page.locator('nav .nav-item').count()).toBe(20);
      // Another request moves on as usual.
      await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:open-settings', { page: 'privacy' }));
      await expect.poll(() => heading(page).textContent()).toBe('Privacy');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('shows the developer group only while the flag panel is visible', async () => {
      const { page, problems } = await openPage(b, '/settings', { daemon: { flagsVisible: true } });
      await expect.poll(() => page.locator('.group-title').allTextContents()).toContain('Developer');
      await nav(page, 'Debug').click();
      await expect.poll(() => heading(page).textContent()).toBe('Debug');
      expect(problems).toEqual([]);
      await page.close();
    });

    it("marks the day's tour page until it is visited, and remembers the visit", async () => {
      const tour = { id: 'write-anywhere', page: 'rewrite', tutorial: 'inline-rewrite-tutorial', glow_until: Math.floor(Date.now() / 1000) + 3600 };
      const { page, problems } = await openPage(b, '/settings', { daemon: { tour } });
      const dot = nav(page, 'Inline rewrite').getByRole('img', { name: "Today's feature" });
      await expect.poll(() => dot.count()).toBe(1);
      expect(await page.locator('nav .tour-dot').count()).toBe(1);
      await nav(page, 'Inline rewrite').click();
      await expect.poll(() => heading(page).textContent()).toBe('Inline rewrite');
      await expect.poll(() => dot.count()).toBe(0);
      // Its header still glows: the tutorial was not opened.
      expect(await page.locator('header.hero').getAttribute('class')).toContain('tour-glow');
      expect(await page.evaluate(() => JSON.parse(localStorage.getItem('tarnwick-tour-ack')))).toEqual({
        'write-anywhere:nav': true
      });
      // After a reload the tour is read again (the header of its page glows)
      // and the visit is still remembered.
      await page.reload();
      await nav(page, 'Inline rewrite').click();
      await expect.poll(() => page.locator('header.hero').getAttribute('class')).toContain('tour-glow');
      expect(await dot.count()).toBe(0);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('keeps the sidebar collapsed across a reload, and Escape leaves full screen before it closes', async () => {
      const { page, problems } = await openPage(b, '/settings');
      const toggle = page.getByRole('button', { name: 'Hide sidebar' });
      await toggle.click();
      await expect.poll(() => page.locator('.frame').getAttribute('class')).toContain('collapsed');
      expect(await page.evaluate(() => localStorage.getItem('tarnwick.dashboard.sidebarCollapsed'))).toBe('1');
      await page.reload();
      await expect.poll(() => page.getByRole('button', { name: 'Show sidebar' }).count()).toBe(1);
      expect(await page.getByRole('button', { name: 'Show sidebar' }).getAttribute('aria-expanded')).toBe('false');

      // Full screen on: the first Escape leaves it, the second closes the window.
      await page.evaluate(() => (window.__daemon.fullscreen = true));
      await page.setViewportSize({ width: 1001, height: 720 }); // a resize re-reads the state
      const isFullscreen = async () =>
        (await page.getByTestId('settings-window').getAttribute('class')).split(/\s+/).includes('fullscreen');
      await expect.poll(isFullscreen).toBe(true);
      await page.keyboard.press('Escape');
      await expect.poll(isFullscreen).toBe(false);
      expect(await calls(page, 'plugin:window|set_fullscreen')).toEqual([
        { cmd: 'plugin:window|set_fullscreen', args: { value: false } }
      ]);
      expect(await calls(page, 'close_settings_window')).toEqual([]);
      await page.keyboard.press('Escape');
      await expect.poll(async () => (await calls(page, 'close_settings_window')).length).toBe(1);

      await page.getByRole('button', { name: 'Close settings' }).click();
      await expect.poll(async () => (await calls(page, 'close_settings_window')).length).toBe(2);
      await page.getByRole('button', { name: 'Show sidebar' }).click();
      await expect.poll(() => page.evaluate(() => localStorage.getItem('tarnwick.dashboard.sidebarCollapsed'))).toBe('0');
      await page.getByRole('button', { name: 'Quit Tarnwick' }).click();
      await expect.poll(async () => (await calls(page, 'quit_app')).length).toBe(1);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('the bare document opens the page of the window label; an unknown route is a 404', async () => {
      const { page, problems } = await openPage(b, '/', { label: 'settings' });
      await page.waitForURL('**/settings');
      await expect.poll(() => page.getByTestId('settings-window').count()).toBe(1);
      expect(problems).toEqual([]);
      await page.close();

      const other = await openPage(b, '/no-such-window');
      await expect.poll(() => other.page.locator('h1').textContent()).toBe('404');
      await other.page.close();
    });
  });

  describe('privacy page', () => {
    it('names where text really goes and says only what is known of the microphone', async () => {
      const cases = [
        {
          destinations: { model: { route: 'own_endpoint', address: 'http://127.0.0.1:8080/v1' }, transcription: null },
          mic: 'no-device',
          model: 'to your own model endpoint at http://127.0.0.1:8080/v1;',
          voice: 'none is set up on this computer, so no audio leaves it',
          micText: 'No microphone found'
        },
        {
          destinations: { model: { route: 'gateway', address: 'https://gw.example' }, transcription: 'https://gw.example' },
          mic: 'authorized',
          model: 'to the model gateway at https://gw.example.',
          voice: 'to the transcription service at https://gw.example',
          micText: 'Granted'
        },
        {
          destinations: { model: { route: 'none', address: null }, transcription: null },
          mic: 'unknown',
          model: 'No language model is set up, so no text is sent to one.',
          voice: 'Voice dictation needs a transcription service, and none is set up',
          micText: 'Unknown'
        }
      ];
      for (const c of cases) {
        const { page, problems } = await openPage(b, '/settings', {
          daemon: { pendingPage: 'privacy', destinations: c.destinations, mic: c.mic }
        });
        await expect.poll(() => page.getByTestId('model-destination').textContent()).toContain(c.model);
        expect(await page.getByTestId('voice-destination').textContent()).toContain(c.voice);
        await expect.poll(() => page.getByTestId('mic-status').textContent()).toBe(c.micText);
        const body = await page.locator('main').textContent();
        expect(body).not.toContain('Azure');
        expect(body).not.toContain('Cloudflare');
        // The architecture diagram is the program's own picture, drawn in full.
        const diagram = page.getByRole('img', { name: 'Privacy architecture diagram' });
        await expect.poll(() => diagram.evaluate((i) => i.complete && [i.naturalWidth, i.naturalHeight])).toEqual([1115, 1411]);
        expect(problems).toEqual([]);
        await page.close();
      }
    });

    it('pauses and resumes capture and shows the state the daemon answers', async () => {
      const { page, problems } = await openPage(b, '/settings', { daemon: { pendingPage: 'privacy' } });
      const status = page.getByTestId('capture-status');
      await expect.poll(() => status.textContent()).toBe('Capturing');

      await page.getByRole('button', { name: '30 min' }).click();
      await expect.poll(() => status.textContent()).toMatch(/^Paused until \d\d:\d\d$/);
      const until = await page.evaluate(() => window.__daemon.pausedUntil);
      const d = new Date(until * 1000);
      const hhmm = `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
      expect(await status.textContent()).toBe(`Paused until ${hhmm}`);
      expect(await page.getByText('Nothing is captured until you resume.').count()).toBe(1);

      await page.getByRole('button', { name: 'Resume' }).click();
      await expect.poll(() => status.textContent()).toBe('Capturing');
      await page.getByRole('button', { name: 'Until I resume' }).click();
      await expect.poll(() => status.textContent()).toBe('Paused');

      expect((await calls(page)).filter((c) => c.cmd === 'capture_pause' || c.cmd === 'capture_resume')).toEqual([
        { cmd: 'capture_pause', args: { durationS: 1800 } },
        { cmd: 'capture_resume', args: {} },
        { cmd: 'capture_pause', args: { durationS: null } }
      ]);

      // A failed pause keeps the last state.
      await page.getByRole('button', { name: 'Resume' }).click();
      await expect.poll(() => status.textContent()).toBe('Capturing');
      await page.evaluate(() => (window.__daemon.fail.capture_pause = 'daemon 503: booting'));
      await page.getByRole('button', { name: '1 hour' }).click();
      await page.waitForTimeout(100);
      expect(await status.textContent()).toBe('Capturing');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('capture schedule: Custom keeps the times, a failed save rolls back with the restart message', async () => {
      const { page, problems } = await openPage(b, '/settings', { daemon: { pendingPage: 'privacy' } });
      const weekend = page.getByRole('group', { name: 'Weekends capture mode' });
      await expect.poll(() => weekend.getByRole('button', { name: 'Custom' }).isEnabled()).toBe(true);
      await weekend.getByRole('button', { name: 'Custom' }).click();
      await expect.poll(() => page.getByLabel('Weekends capture start').inputValue()).toBe('08:00');
      expect(await page.getByLabel('Weekends capture end').inputValue()).toBe('18:00');
      await expect.poll(() => page.evaluate(() => window.__daemon.schedule.weekend)).toEqual({
        mode: 'custom',
        start: '08:00',
        end: '18:00'
      });
      await page.getByLabel('Weekends capture end').fill('17:30');
      await expect.poll(() => page.evaluate(() => window.__daemon.schedule.weekend.end)).toBe('17:30');

      const weekday = page.getByRole('group', { name: 'Weekdays capture mode' });
      await page.evaluate(() => (window.__daemon.fail.capture_window_set = 'daemon 500: locked'));
      await weekday.getByRole('button', { name: 'Never' }).click();
      await expect
        .poll(() => page.getByRole('alert').textContent())
        .toBe("Couldn't save the schedule — restart Tarnwick and try again.");
      expect(await weekday.getByRole('button', { name: 'Always' }).getAttribute('aria-pressed')).toBe('true');
      expect(await weekday.getByRole('button', { name: 'Never' }).getAttribute('aria-pressed')).toBe('false');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('the clipboard switch flips back when the daemon refuses', async () => {
      const { page, problems } = await openPage(b, '/settings', { daemon: { pendingPage: 'privacy' } });
      const sw = page.getByRole('switch');
      await expect.poll(() => sw.getAttribute('aria-checked')).toBe('true');
      await sw.click();
      await expect.poll(() => page.evaluate(() => window.__daemon.clipboard)).toBe(false);
      expect(await sw.getAttribute('aria-label')).toBe('Remember copied text');
      await page.evaluate(() => (window.__daemon.fail.set_clipboard_capture_enabled = 'daemon 500'));
      await sw.click();
      await page.waitForTimeout(100);
      expect(await sw.getAttribute('aria-checked')).toBe('false');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('Delete all data needs the typed word, shows the failure, then deletes', async () => {
      const { page, problems } = await openPage(b, '/settings', { daemon: { pendingPage: 'privacy' } });
      await page.getByRole('button', { name: 'Delete all data' }).click();
      const dialog = page.getByRole('dialog', { name: 'Delete all data?' });
      const confirm = dialog.getByRole('button', { name: 'Delete' });
      const field = dialog.getByPlaceholder('yes');
      expect(await confirm.isDisabled()).toBe(true);
      await field.fill('yes please');
      expect(await confirm.isDisabled()).toBe(true);
      await field.fill('  YES ');
      expect(await confirm.isEnabled()).toBe(true);

      await page.evaluate(() => (window.__daemon.fail.delete_all_data = 'the daemon is not running'));
      await confirm.click();
      await expect.poll(() => dialog.getByRole('alert').textContent()).toBe(
        "Failed to delete data. Tarnwick's background service isn't answering; try again in a moment."
      );
      await page.evaluate(() => (window.__daemon.fail.delete_all_data = null));
      await field.press('Enter');
      await expect.poll(() => dialog.getByRole('alert').textContent()).toBe('Failed to delete data.');

      await confirm.click();
      await expect.poll(() => dialog.count()).toBe(0);
      expect(await page.evaluate(() => window.__daemon.deleted)).toBe(1);
      expect((await calls(page, 'delete_all_data')).length).toBe(3);
      // The page says it is done.
      await expect.poll(() => page.getByTestId('delete-done').textContent()).toBe(
        'All your data was deleted. Capture stays paused until you give your consent again.'
      );

      // Escape in the dialog closes the dialog, not the window.
      await page.getByRole('button', { name: 'Delete all data' }).click();
      expect(await dialog.getByPlaceholder('yes').inputValue()).toBe('');
      await dialog.getByPlaceholder('yes').press('Escape');
      await expect.poll(() => dialog.count()).toBe(0);
      expect(await calls(page, 'close_settings_window')).toEqual([]);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('re-reads the status every 4 seconds while shown and stops when the page is left', async () => {
      const { page, problems } = await openPage(b, '/settings', {
        daemon: { pendingPage: 'privacy', mic: 'denied', ax: { trusted: false, working: false, daemon_reachable: true } }
      });
      await page.clock.install();
      await page.reload();
      await expect.poll(() => page.getByTestId('capture-status').textContent()).toBe('Capturing');
      expect(await page.getByTestId('ax-status').textContent()).toBe('Needs access');
      expect(await page.getByRole('button', { name: 'Re-grant' }).count()).toBe(1);
      expect(await page.getByTestId('mic-status').textContent()).toBe('Needs access');
      expect(await page.getByRole('button', { name: 'Open system settings' }).count()).toBe(1);

      // The page polls only while its window has the focus.
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      const n0 = (await calls(page, 'capture_status')).length;
      await page.clock.runFor(4100);
      await expect.poll(async () => (await calls(page, 'capture_status')).length).toBeGreaterThan(n0);
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      const nBlur = (await calls(page, 'capture_status')).length;
      await page.clock.runFor(8200);
      expect((await calls(page, 'capture_status')).length).toBe(nBlur);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));

      await nav(page, 'Ignore list').click();
      await expect.poll(() => heading(page).textContent()).toBe('Ignore list');
      const n1 = (await calls(page, 'capture_status')).length;
      await page.clock.runFor(8200);
      expect((await calls(page, 'capture_status')).length).toBe(n1);
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  describe('ignore list page', () => {
    const start = (daemon = {}) =>
      openPage(b, '/settings', {
        daemon: {
          pendingPage: 'exclusions',
          rules: [
            { kind: 'app', pattern: 'Slack' },
            { kind: 'domain', pattern: 'news.example' },
            { kind: 'domain', pattern: 'news.example' }
          ],
          builtin: [{ kind: 'domain', pattern: 'bank.example' }],
          hiddenBuiltin: [{ kind: 'domain', pattern: 'health.example' }],
          managed: [{ kind: 'domain', pattern: 'corp.example' }],
          ...daemon
        }
      });
    const patterns = (page) => page.locator('[data-testid=ignore-rules] .pattern').allTextContents();

    it('lists the rules once, adds a typed address as its host, refuses a non-site, and removes', async () => {
      const { page, problems } = await start();
      await expect.poll(() => patterns(page)).toEqual(['Slack', 'news.example']);
      expect(await page.locator('[data-testid=ignore-rules] .kind').allTextContents()).toEqual(['App', 'Website']);
      expect(await page.locator('[data-testid=managed-rules] .pattern').allTextContents()).toEqual(['corp.example']);
      // A rule without its own icon shows a drawn screen or globe, and the
      // remove buttons a drawn cross: no character a desktop font may lack.
      const marks = await page.locator('[data-testid=ignore-rules] li').evaluateAll((rows) =>
        rows.map((r) => [...r.querySelectorAll('svg[data-icon]')].map((m) => m.dataset.icon))
      );
      expect(marks).toEqual([['app', 'close'], ['site', 'close']]);
      expect(await page.getByTestId('ignore-rules').textContent()).not.toMatch(/[\u2715\ufe0f\u{1f5a5}\u{1f310}]/u);

      const input = page.getByPlaceholder('Website, e.g. mybank.com');
      await input.fill('https://me@www.MyBank.example:8443/login?next=1');
      await page.getByRole('button', { name: 'Exclude site' }).click();
      await expect.poll(() => patterns(page)).toEqual(['Slack', 'news.example', 'mybank.example']);
      expect(await input.inputValue()).toBe('');
      // Where the rule is added, the page says it applies from now on and
      // what was captured before stays.
      expect(await page.getByTestId('ignore-notice').textContent()).toBe(
        'Tarnwick no longer captures mybank.example. What it captured there before stays in your memory.'
      );
      expect((await page.getByTestId('ignore-from-now').textContent()).replace(/\s+/g, ' ')).toContain(
        'A rule applies from now on: what Tarnwick captured from the app or site before stays in your memory unless you delete it when you add the rule.'
      );
      expect((await calls(page, 'blacklist_set')).at(-1).args).toEqual({
        rules: [
          { kind: 'app', pattern: 'Slack' },
          { kind: 'domain', pattern: 'news.example' },
          { kind: 'domain', pattern: 'mybank.example' }
        ]
      });

      await input.fill('mybank');
      await input.press('Enter');
      await expect
        .poll(() => page.getByTestId('ignore-error').textContent())
        .toBe('“mybank” doesn\'t look like a website. Try something like mybank.com.');
      expect((await calls(page, 'blacklist_set')).length).toBe(1);

      await page.getByRole('button', { name: 'Stop excluding news.example' }).click();
      await expect.poll(() => patterns(page)).toEqual(['Slack', 'mybank.example']);
      expect(await page.evaluate(() => window.__daemon.rules.map((r) => r.pattern))).toEqual(['Slack', 'mybank.example']);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('offers to delete what was already captured from an app or site just added, and deletes only on yes', async () => {
      const { page, problems } = await start();
      await expect.poll(() => patterns(page)).toEqual(['Slack', 'news.example']);
      const input = page.getByPlaceholder('Website, e.g. mybank.com');
      const offer = page.getByTestId('ignore-forget');
      await input.fill('shop.example');
      await input.press('Enter');
      await expect.poll(() => offer.locator('span').textContent()).toBe('Delete what Tarnwick already captured there?');
      await offer.getByRole('button', { name: 'Keep it' }).click();
      await expect.poll(() => offer.count()).toBe(0);
      expect(await calls(page, 'blacklist_forget')).toEqual([]);
      expect(await page.getByTestId('ignore-notice').textContent()).toBe(
        'Tarnwick no longer captures shop.example. What it captured there before stays in your memory.'
      );

      // A failed deletion says so and keeps the offer; a yes then deletes.
      await page.getByLabel('Choose an app to exclude').selectOption('Firefox');
      await page.getByRole('button', { name: 'Exclude app' }).click();
      await expect.poll(() => offer.locator('span').textContent()).toBe('Delete what Tarnwick already captured from it?');
      await page.evaluate(() => (window.__daemon.fail.blacklist_forget = 'daemon 500: database is locked'));
      const yes = offer.getByRole('button', { name: 'Delete what was captured from Firefox' });
      await yes.click();
      await expect.poll(() => page.getByTestId('ignore-error').textContent()).toMatch(/^Could not delete what was captured from .+: database is locked$/);
      expect(await offer.count()).toBe(1);
      await yes.click();
      await expect.poll(() => offer.count()).toBe(0);
      expect((await calls(page, 'blacklist_forget')).map((c) => c.args)).toEqual([
        { rules: [{ kind: 'app', pattern: 'Firefox' }] },
        { rules: [{ kind: 'app', pattern: 'Firefox' }] }
      ]);
      expect(await page.getByTestId('ignore-notice').textContent()).toBe(
        'Deleted what Tarnwick had captured from Firefox. It no longer captures it.'
      );
      // A rule that was already built in asks nothing.
      await input.fill('health.example');
      await input.press('Enter');
      await expect.poll(() => page.getByTestId('ignore-notice').textContent()).toContain('already always protected');
      expect(await offer.count()).toBe(0);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('explains duplicates: yours, the organisation, built-in by the page and by the daemon', async () => {
      const { page, problems } = await start();
      await expect.poll(() => patterns(page)).toEqual(['Slack', 'news.example']);
      const input = page.getByPlaceholder('Website, e.g. mybank.com');
      const notice = page.getByTestId('ignore-notice');
      const add = async (text) => {
        await input.fill(text);
        await page.getByRole('button', { name: 'Exclude site' }).click();
      };
      await add('NEWS.example');
      await expect.poll(() => notice.textContent()).toBe('news.example is already on your list.');
      expect(await input.inputValue()).toBe('');
      await add('corp.example');
      await expect
        .poll(() => notice.textContent())
        .toBe('Your organization already excludes corp.example, so Tarnwick never captures it.');
      await add('bank.example');
      await expect
        .poll(() => notice.textContent())
        .toBe('bank.example is already always protected, so Tarnwick never captures it.');
      expect((await calls(page, 'blacklist_set')).length).toBe(0);

      // Covered by the daemon's built-in list although the page did not know it.
      await add('health.example');
      await expect
        .poll(() => notice.textContent())
        .toBe('health.example is already always protected, so Tarnwick never captures it.');
      expect(await patterns(page)).toEqual(['Slack', 'news.example']);
      expect(await input.inputValue()).toBe('');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('excludes a chosen app; a failed save shows the daemon error and keeps the input', async () => {
      const { page, problems } = await start();
      await expect.poll(() => patterns(page)).toEqual(['Slack', 'news.example']);
      const exclude = page.getByRole('button', { name: 'Exclude app' });
      expect(await exclude.isDisabled()).toBe(true);
      await page.getByLabel('Choose an app to exclude').selectOption('Firefox');
      await exclude.click();
      await expect.poll(() => patterns(page)).toEqual(['Slack', 'news.example', 'Firefox']);
      expect(await page.getByTestId('ignore-notice').textContent()).toBe(
        'Tarnwick no longer captures Firefox. What it captured from it before stays in your memory.'
      );

      await page.evaluate(() => (window.__daemon.fail.blacklist_set = 'daemon 400: pattern too long'));
      const input = page.getByPlaceholder('Website, e.g. mybank.com');
      await input.fill('shop.example');
      await input.press('Enter');
      await expect.poll(() => page.getByTestId('ignore-error').textContent()).toBe('Could not save the ignore list: pattern too long');
      expect(await input.inputValue()).toBe('shop.example');
      expect(await patterns(page)).toEqual(['Slack', 'news.example', 'Firefox']);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('an add made before the list could be read reads it first and keeps it, or saves nothing', async () => {
      const { page, problems } = await start({ fail: { blacklist_get: 'daemon 503: starting' } });
      await expect.poll(() => page.getByTestId('ignore-error').textContent()).toBe('Could not read the ignore list: starting');
      const input = page.getByPlaceholder('Website, e.g. mybank.com');
      const exclude = page.getByRole('button', { name: 'Exclude site' });
      // The daemon still cannot answer: nothing is saved and the input stays.
      await page.evaluate(() => (window.__daemon.fail.blacklist_get = 'daemon 503: starting'));
      await input.fill('mybank.example');
      await exclude.click();
      await expect.poll(() => page.getByTestId('ignore-error').textContent()).toBe('Could not read the ignore list: starting');
      expect(await calls(page, 'blacklist_set')).toEqual([]);
      expect(await input.inputValue()).toBe('mybank.example');
      // Once it answers, the new rule joins the user's list.
      await exclude.click();
      await expect.poll(() => patterns(page)).toEqual(['Slack', 'news.example', 'mybank.example']);
      expect((await calls(page, 'blacklist_set')).at(-1).args.rules).toEqual([
        { kind: 'app', pattern: 'Slack' },
        { kind: 'domain', pattern: 'news.example' },
        { kind: 'domain', pattern: 'mybank.example' }
      ]);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('shows the empty list text and the daemon error when the list cannot be read', async () => {
      const { page, problems } = await start({ rules: [], managed: [] });
      await expect
        .poll(() => page.getByTestId('ignore-empty').textContent())
        .toBe('Nothing excluded yet. Pick an app or add a website above.');
      expect(await page.locator('[data-testid=managed-rules]').count()).toBe(0);
      await page.evaluate(() => (window.__daemon.fail.blacklist_get = 'daemon 503: starting'));
      await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:open-settings', { page: 'exclusions' }));
      await expect.poll(() => page.getByTestId('ignore-error').textContent()).toBe('Could not read the ignore list: starting');
      expect(problems).toEqual([]);
      await page.close();
    });
  });
});
