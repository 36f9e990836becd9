import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls, soundSpy, holdClock } from './browser.js';
import { standinServices } from './standin_services.js';

if (!haveChromium) console.warn(`service page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

// Opens the dashboard on one page with the service commands answered.
// `scripts`: more init scripts for the page.
function open(b, page, svc = {}, more = {}, scripts = []) {
  return openPage(b, '/settings', { daemon: { pendingPage: page, svc, ...more }, more: [standinServices, ...scripts] });
}

describe.skipIf(!haveChromium)('service pages', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  const svc = (page) => page.evaluate(() => window.__daemon.svc);
  const fail = (page, cmd, text) => page.evaluate(([c, t]) => (window.__daemon.fail[c] = t), [cmd, text]);

  describe('MCP', () => {
    it('merges detected and seen clients, names them, and switches registration after the host confirms', async () => {
      const { page, problems } = await open(b, 'mcp', {
        detected: [
          { id: 'cursor', display: 'Cursor', registered: false },
          { id: 'claude-desktop', display: 'Claude Desktop', registered: false },
          { id: 'zed', display: 'Zed', registered: false },
          { id: 'windsurf', display: 'Windsurf', registered: true }
        ],
        seen: [
          { name: 'claude-ai', active: true },
          { name: 'Some Agent', active: false }
        ]
      });
      await expect.poll(() => page.getByTestId('mcp-summary').textContent()).toBe('Connected to 3 AI tools');
      // Registered first, in use first among them, then by name.
      expect(await page.getByTestId('mcp-chip').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')))).toEqual([
        'Claude Desktop · in use now',
        'Some Agent · ready',
        'Windsurf · ready',
        'Cursor · not set up',
        'Zed · not set up'
      ]);
      expect(await page.getByTestId('mcp-hint').textContent()).toBe(
        'Tarnwick adds itself to Cursor, Claude Desktop and 2 more so they can use your memory. Turn this off to remove it again.'
      );
      expect(await page.getByTestId('mcp-path').textContent()).toBe('/usr/bin/tarnwick_mcp');

      // Off, then a failure leaves it off, then on again.
      await page.getByRole('switch', { name: 'Stop connecting AI apps automatically' }).click();
      await expect.poll(async () => (await svc(page)).registration).toBe(false);
      await expect.poll(() => page.getByRole('switch', { name: 'Connect AI apps automatically' }).getAttribute('aria-checked')).toBe('false');
      await fail(page, 'mcp_registration_set', 'daemon unreachable');
      await page.getByRole('switch', { name: 'Connect AI apps automatically' }).click();
      await expect.poll(async () => (await calls(page, 'mcp_registration_set')).length).toBe(2);
      await page.waitForTimeout(50);
      expect(await page.getByRole('switch', { name: 'Connect AI apps automatically' }).getAttribute('aria-checked')).toBe('false');
      await page.getByRole('switch', { name: 'Connect AI apps automatically' }).click();
      await expect.poll(async () => (await svc(page)).registration).toBe(true);
      expect((await calls(page, 'mcp_registration_set')).map((c) => c.args.enabled)).toEqual([false, true, true]);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('says so when nothing is found, and keeps the switch off until the detection answered', async () => {
      const { page, problems } = await open(b, 'mcp', { mcpPath: '' });
      await fail(page, 'mcp_clients_detected', 'no daemon');
      await expect.poll(() => page.getByTestId('mcp-summary').textContent()).toBe('No AI tools found on this machine yet');
      const sw = page.getByRole('switch', { name: 'Stop connecting AI apps automatically' });
      expect(await sw.isDisabled()).toBe(true);
      expect(await page.getByTestId('mcp-path').textContent()).toBe('Locating…');
      expect(await page.getByRole('button', { name: 'Copy' }).isDisabled()).toBe(true);
      expect(await page.getByTestId('mcp-hint').textContent()).toContain('like Claude Desktop and Cursor');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('reads the lists again 10 s after the last reading ended, never two readings at once', async () => {
      const { page, problems } = await openPage(b, '/settings', { daemon: { pendingPage: 'mcp' }, more: [standinServices], clock: true });
      await expect.poll(async () => (await calls(page, 'mcp_clients_detected')).length).toBe(1);
      await holdClock(page);
      // From now on the detection takes 15 s to answer.
      await page.evaluate(() => {
        const answer = window.__handlers.mcp_clients_detected;
        window.__handlers.mcp_clients_detected = (a) => new Promise((r) => setTimeout(() => r(answer(a)), 15000));
        window.dispatchEvent(new Event('focus'));
      });
      const count = async () => (await calls(page, 'mcp_clients_detected')).length;
      await page.clock.runFor(10500);
      expect(await count()).toBe(2);
      // A timer of its own would start another reading here, under the slow one.
      await page.clock.runFor(10000);
      expect(await count()).toBe(2);
      // That reading ended at 25 s: the next starts at 35 s.
      await page.clock.runFor(6000);
      expect(await count()).toBe(2);
      await page.clock.runFor(9000);
      expect(await count()).toBe(3);
      // Without the focus nothing is read.
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      await page.clock.runFor(60000);
      expect(await count()).toBe(3);
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  describe('bug report', () => {
    it('previews exactly what is sent, sends with that report and clears the form', async () => {
      const { page, problems } = await open(b, 'bugreport');
      const box = page.getByPlaceholder('What happened? (optional, but it helps us find the right report)');
      await box.fill('The dashboard froze');
      await page.getByRole('button', { name: 'What gets sent' }).click();
      await expect.poll(() => page.getByTestId('bug-size').textContent()).toBe('2.4 MB · report abcdef12');
      expect(await page.locator('pre.preview').textContent()).toBe('versions: 0.1.69\nlog: ...');
      await page.getByRole('button', { name: 'Send bug report' }).click();
      await expect.poll(() => page.getByTestId('bug-result').textContent()).toContain('Report sent. Thank you.');
      expect(await page.getByTestId('bug-result').textContent()).toContain(
        'Quote this reference if you get in touch: abcdef1234567890'
      );
      const sent = (await svc(page)).lastSend;
      expect(sent).toMatchObject({ reportId: 'abcdef1234567890', description: 'The dashboard froze', source: 'settings' });
      expect(sent.context.surface).toBe('settings');
      expect(await box.inputValue()).toBe('');
      expect(await page.getByTestId('bug-details').count()).toBe(0);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('a send without the details sends a fresh report; partial and failed sends say so and keep the text', async () => {
      const { page, problems } = await open(b, 'bugreport', {
        sendReply: { report_id: 'r-2', sent: true, messages: 3, expected_messages: 5, error: 'upload timed out', saved_path: '/x' }
      });
      const box = page.getByPlaceholder('What happened? (optional, but it helps us find the right report)');
      await page.getByRole('button', { name: 'Send bug report' }).click();
      await expect.poll(() => page.getByTestId('bug-result').textContent()).toContain(
        'Only 3 of 5 parts uploaded, so the diagnostics are incomplete. upload timed out The full copy is saved on this computer.'
      );
      expect((await svc(page)).lastSend.reportId).toBe(null);
      expect(await calls(page, 'bug_report_collect')).toEqual([]);

      await box.fill('second try');
      await page.evaluate(() => (window.__daemon.svc.sendReply = { report_id: 'r-3', sent: false, error: 'support service unreachable', saved_path: '/tmp/r-3.json' }));
      await page.getByRole('button', { name: 'Send bug report' }).click();
      await expect.poll(() => page.getByTestId('bug-result').textContent()).toContain('Could not send the report.');
      expect(await page.getByTestId('bug-result').textContent()).toContain('support service unreachable');
      expect(await page.getByTestId('bug-result').textContent()).toContain('A full copy is saved on this computer');
      expect(await box.inputValue()).toBe('second try');
      await page.getByRole('button', { name: 'Open report folder' }).click();
      await expect.poll(async () => (await calls(page, 'bug_report_open_folder')).length).toBe(1);

      // The bridge itself failing: the host's text, the description kept.
      await fail(page, 'bug_report_send', 'no host');
      await page.getByRole('button', { name: 'Send bug report' }).click();
      await expect.poll(() => page.getByTestId('bug-result').textContent()).toContain('no host');
      expect(await box.inputValue()).toBe('second try');
      // Collecting fails: the details say sending will try again.
      await fail(page, 'bug_report_collect', 'busy');
      await page.getByRole('button', { name: 'What gets sent' }).click();
      await expect.poll(() => page.getByTestId('bug-details').textContent()).toBe(
        'Could not collect the report. Sending will try again.'
      );
      expect(problems).toEqual([]);
      await page.close();
    });

    it('shares the last rewrite and switches automatic sharing, showing the host errors', async () => {
      const { page, problems } = await open(b, 'bugreport', { shareStatus: 'queued' });
      const sw = page.getByRole('switch', { name: 'Automatically share rewrite examples' });
      await expect.poll(() => sw.isDisabled()).toBe(false);
      expect(await sw.getAttribute('aria-checked')).toBe('false');
      await page.getByRole('button', { name: 'Share last inline rewrite' }).click();
      await expect.poll(() => page.getByTestId('feedback-status').textContent()).toBe(
        'Rewrite saved for sharing. We’ll retry the upload automatically.'
      );
      await sw.click();
      await expect.poll(() => sw.getAttribute('aria-checked')).toBe('true');
      expect(await page.getByTestId('feedback-status').textContent()).toBe('Automatic sharing is on for future rewrites.');
      await fail(page, 'rewrite_feedback_set', 'daemon said no');
      await sw.click();
      await expect.poll(() => page.getByTestId('feedback-error').textContent()).toBe(
        "Could not change the sharing setting. Try again; if it keeps happening, Report a bug sends what's needed to look into it."
      );
      expect(await sw.getAttribute('aria-checked')).toBe('true');
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  describe('account', () => {
    it('signed out offers sign-in; signed in checks the new password before anything is sent', async () => {
      const { page, problems } = await open(b, 'account');
      await page.getByRole('button', { name: 'Sign in' }).click();
      await expect.poll(async () => (await calls(page, 'open_login')).length).toBe(1);

      await page.evaluate(() => {
        window.__daemon.svc.account = { signed_in: true, email: 'ada@example.com', name: 'Ada', user_id: 'u1' };
        window.__TARNWICK__.emit('auth-changed', { signed_in: true });
      });
      await expect.poll(() => page.getByTestId('account-email').textContent()).toBe('ada@example.com');
      const cur = page.getByPlaceholder('Current password');
      const nw = page.getByPlaceholder('New password', { exact: true });
      const conf = page.getByPlaceholder('Confirm new password');
      const change = page.getByRole('button', { name: 'Change password' });
      const cases = [
        ['', 'longenough', 'longenough', 'Fill in every field.'],
        ['old-secret', 'short77', 'short77', 'New password must be at least 8 characters.'],
        ['old-secret', 'longenough', '', "New passwords don't match."]
      ];
      for (const [c, n, f, want] of cases) {
        await cur.fill(c);
        await nw.fill(n);
        await conf.fill(f);
        await change.click();
        await expect.poll(() => page.getByTestId('password-error').textContent()).toBe(want);
      }
      expect(await calls(page, 'auth_change_password')).toEqual([]);

      await fail(page, 'auth_change_password', 'Current password is wrong.');
      await conf.fill('longenough');
      await change.click();
      await expect.poll(() => page.getByTestId('password-error').textContent()).toBe('Current password is wrong.');
      expect(await nw.inputValue()).toBe('longenough');
      await change.click();
      await expect.poll(() => page.getByTestId('password-updated').count()).toBe(1);
      expect((await svc(page)).passwordChange).toEqual({ currentPassword: 'old-secret', newPassword: 'longenough' });
      expect([await cur.inputValue(), await nw.inputValue(), await conf.inputValue()]).toEqual(['', '', '']);

      await page.getByRole('button', { name: 'Sign out' }).click();
      await expect.poll(() => page.getByRole('button', { name: 'Sign in' }).count()).toBe(1);
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  it('account: with no account service, shows the own endpoint in use or what to set up', async () => {
    const { page, problems } = await open(b, 'account', {
      modelAccess: { usable: false, route: 'byok_needed', account_service: false, reason: 'byok.toml has no api_key', byok_path: '/home/u/.tarnwick/byok.toml' }
    });
    await expect.poll(() => page.getByTestId('own-endpoint').textContent()).toContain('byok.toml has no api_key');
    expect(await page.getByTestId('own-endpoint').textContent()).toContain('/home/u/.tarnwick/byok.toml');
    expect(await page.getByRole('button', { name: 'Sign in' }).count()).toBe(0);
    await page.evaluate(() => (window.__daemon.svc.modelAccess = { usable: true, account_service: false, endpoint: 'http://127.0.0.1:8080/v1' }));
    await page.getByRole('button', { name: 'Check again' }).click();
    await expect.poll(() => page.getByTestId('own-endpoint').textContent()).toContain('Using your own model endpoint');
    expect(await page.getByTestId('own-endpoint').textContent()).toContain('http://127.0.0.1:8080/v1');
    expect(problems).toEqual([]);
    await page.close();
  });

  describe('reminders', () => {
    it('adds, pauses and deletes a reminder; creates, edits and validates a check-in', async () => {
      const { page, problems } = await open(b, 'reminders');
      await expect.poll(() => page.getByText('No reminders set. Add one above, or ask Tarnwick in chat.').count()).toBe(1);
      await page.getByRole('button', { name: '+ Add reminder' }).click();
      const editor = page.getByTestId('reminder-editor');
      // The time offered is an hour ahead; the text is missing.
      expect(await editor.locator('input[type=datetime-local]').inputValue()).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}$/);
      await editor.getByPlaceholder('Call the dentist').fill('Dentist');
      await editor.getByRole('button', { name: 'Add reminder' }).click();
      await expect.poll(() => page.getByTestId('reminder-error').textContent()).toBe('What should Tarnwick remind you?');
      await editor.getByPlaceholder('What should Tarnwick remind you about?').fill('Call the dentist');
      await editor.getByRole('button', { name: 'Add reminder' }).click();
      await expect.poll(() => page.getByTestId('reminder-row').count()).toBe(1);
      const created = (await svc(page)).rules[0];
      expect(created).toMatchObject({ label: 'Dentist', prompt: 'Call the dentist', schedule_kind: 'once', hour: 0, days_of_week: '' });
      expect(created.fire_at).toBeGreaterThan(Date.now() / 1000 + 3500);
      expect(await page.getByTestId('reminder-row').textContent()).toMatch(/· in (59m|1h 0m)/);
      await page.getByRole('switch', { name: 'Pause reminder' }).click();
      await expect.poll(() => page.getByTestId('reminder-row').textContent()).toContain('· Paused');
      // A failed delete shows the daemon's text and keeps the row.
      await fail(page, 'rules_delete', 'database is locked');
      await page.getByRole('button', { name: 'Delete reminder' }).click();
      await expect.poll(() => page.getByTestId('list-error').textContent()).toBe('Could not delete it: database is locked');
      expect(await page.getByTestId('reminder-row').count()).toBe(1);
      await page.getByRole('button', { name: 'Delete reminder' }).click();
      await expect.poll(() => page.getByTestId('reminder-row').count()).toBe(0);

      // A weekly check-in needs a day; a failed save keeps the editor's fields.
      await page.getByRole('button', { name: '+ Add check-in' }).click();
      const ce = page.getByTestId('checkin-editor');
      await ce.getByPlaceholder('Morning check-in').fill('Week review');
      await ce.getByPlaceholder('What should Tarnwick do?').fill('Review my week');
      await ce.locator('select').selectOption('weekly');
      await ce.getByRole('button', { name: 'Create' }).click();
      await expect.poll(() => page.getByTestId('checkin-error').textContent()).toBe('Pick at least one day.');
      await ce.getByRole('button', { name: 'Fri' }).click();
      await ce.getByRole('button', { name: 'Mon' }).click();
      await fail(page, 'rules_create', 'rules: too many');
      await ce.getByRole('button', { name: 'Create' }).click();
      await expect.poll(() => page.getByTestId('checkin-error').textContent()).toBe('Could not save the check-in: rules: too many');
      expect(await ce.getByPlaceholder('Morning check-in').inputValue()).toBe('Week review');
      await ce.getByRole('button', { name: 'Create' }).click();
      await expect.poll(() => page.getByTestId('checkin-row').count()).toBe(1);
      expect((await svc(page)).rules[0]).toMatchObject({ schedule_kind: 'weekly', days_of_week: '[1,5]', hour: 9, minute: 0 });
      expect(await page.getByTestId('checkin-row').textContent()).toMatch(/Mon, Fri at 9:00/);
      expect(await page.getByTestId('checkin-row').textContent()).toMatch(/Next .+ · in \d+[dhm]( \d+[hms])?|Next .+ · in \d+s/);

      // Edited into an every-two-hours check-in.
      await page.getByTestId('checkin-row').getByRole('button', { name: 'Edit' }).click();
      await page.getByTestId('checkin-editor').locator('select').selectOption('interval');
      await page.getByTestId('checkin-editor').getByRole('spinbutton').fill('120');
      await page.getByTestId('checkin-editor').getByRole('button', { name: 'Save' }).click();
      await expect.poll(() => page.getByTestId('checkin-row').textContent()).toContain('Every 2 hours');
      expect((await svc(page)).rules[0]).toMatchObject({ rule_id: 'r2', schedule_kind: 'interval', interval_minutes: 120, hour: 0 });
      expect(problems).toEqual([]);
      await page.close();
    });

    it('the master switches and built-in check-ins', async () => {
      const { page, problems } = await open(b, 'reminders');
      await fail(page, 'rules_list', 'daemon not reachable');
      await expect.poll(() => page.getByTestId('list-error').textContent()).toBe(
        "Could not load your reminders. Tarnwick's background service isn't answering; try again in a moment."
      );
      // Built-ins: prompt saved equal to the default stores an empty prompt.
      await page.getByRole('button', { name: 'Edit the morning brief prompt' }).click();
      const text = page.getByRole('textbox', { name: 'Morning brief prompt' });
      expect(await text.inputValue()).toBe('Recap yesterday and look at today.');
      await text.fill('Keep it to three bullets.');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await expect.poll(async () => (await svc(page)).builtin.morning.prompt).toBe('Keep it to three bullets.');
      await page.getByRole('button', { name: 'Edit the morning brief prompt' }).click();
      await page.getByRole('button', { name: 'Reset to default' }).click();
      await expect.poll(async () => (await svc(page)).builtin.morning.prompt).toBe('');
      await page.getByRole('switch', { name: 'Enable the evening wrap' }).click();
      await expect.poll(async () => (await svc(page)).builtin.evening.enabled).toBe(true);

      // Meeting briefs follow the master switch; the sound flips back on failure.
      await page.getByRole('switch', { name: 'Disable proactive messages' }).click();
      await expect.poll(async () => (await svc(page)).nudges).toBe(false);
      const briefs = page.getByRole('switch', { name: 'Enable meeting briefs' });
      await expect.poll(() => briefs.isDisabled()).toBe(true);
      expect(await page.getByTestId('builtin-morning').textContent()).toContain('Paused (proactive messages are off)');
      await fail(page, 'set_notification_sound_enabled', 'config is read-only');
      await page.getByRole('switch', { name: 'Turn off the notification sound' }).click();
      await expect.poll(async () => (await calls(page, 'set_notification_sound_enabled')).length).toBe(1);
      await expect.poll(() => page.getByRole('switch', { name: 'Turn off the notification sound' }).getAttribute('aria-checked')).toBe('true');
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  describe('developer flags', () => {
    const panel = {
      visible: true,
      on: {},
      flags: [
        { key: 'glass', name: 'Glass lens', description: 'The lens.', enabled: false, override: null, remote: null, default: false, source: 'default' },
        { key: 'forced', name: 'Forced', description: 'Set outside.', enabled: true, override: null, remote: null, default: false, source: 'env' }
      ],
      settings: [
        { key: 'engine', name: 'Engine', description: 'Which engine.', value: 'a', stored: null, default: 'a', kind: { type: 'choice', choices: [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }] } },
        { key: 'model', name: 'Model', description: 'Model name.', value: '', stored: null, default: '', kind: { type: 'text' } }
      ],
      secrets: [{ key: 'hub', name: 'Hub key', description: 'For the hub.', source: 'unset', env: 'HUB_KEY', file: 'hub.key' }],
      remote_fetched_at: null,
      build_info: '',
      gateway_url: ''
    };

    it('overrides flags, chooses settings, saves a key, and env-forced flags cannot change', async () => {
      const { page, problems } = await open(b, 'debug', { panel }, { flagsVisible: true });
      const rows = page.getByTestId('flag-row');
      await expect.poll(() => rows.count()).toBe(2);
      const forced = page.getByRole('group', { name: 'Forced override' });
      for (const n of ['Auto', 'On', 'Off']) expect(await forced.getByRole('button', { name: n }).isDisabled()).toBe(true);
      expect(await rows.nth(1).textContent()).toContain('On · from TARNWICK_FLAGS · default: off');
      const glass = page.getByRole('group', { name: 'Glass lens override' });
      await glass.getByRole('button', { name: 'Auto' }).click(); // already chosen: nothing sent
      await glass.getByRole('button', { name: 'On' }).click();
      await expect.poll(() => glass.getByRole('button', { name: 'On' }).getAttribute('aria-pressed')).toBe('true');
      expect((await calls(page, 'flags_set_override')).map((c) => c.args)).toEqual([{ key: 'glass', state: 'on' }]);
      await fail(page, 'flags_set_override', 'the debug page is not available in this build');
      await glass.getByRole('button', { name: 'Off' }).click();
      await expect.poll(() => page.getByTestId('flag-error').textContent()).toBe('Could not change the flag: the debug page is not available in this build');

      await page.getByRole('button', { name: 'B', exact: true }).click();
      await expect.poll(async () => (await svc(page)).panel.settings[0].stored).toBe('b');
      await expect.poll(() => page.getByTestId('setting-row').first().textContent()).toContain('default: a');
      await page.getByRole('button', { name: 'A', exact: true }).click();
      await expect.poll(async () => (await svc(page)).panel.settings[0].stored).toBe(null);
      await page.getByRole('textbox', { name: 'Model' }).fill('small-1');
      await page.getByRole('textbox', { name: 'Model' }).press('Enter');
      await expect.poll(async () => (await svc(page)).panel.settings[1].stored).toBe('small-1');

      const key = page.getByLabel('Hub key');
      expect(await page.getByTestId('secret-row').textContent()).toContain('Not set. HUB_KEY or hub.key also work.');
      await key.fill('sk-secret');
      await page.getByTestId('secret-row').getByRole('button', { name: 'Save' }).click();
      await expect.poll(() => page.getByTestId('secret-row').textContent()).toContain('Saved in the keyring');
      expect(await key.inputValue()).toBe('');
      expect(await key.getAttribute('placeholder')).toBe('Saved. Paste a new key to replace it');

      // The page speaks of the flag service in this product's own words,
      // never by an outside vendor's brand.
      const debugText = await page.locator('body').innerText();
      expect(debugText).not.toMatch(/posthog/i);
      expect(debugText).toContain('“Auto” follows the flag service’s flag named');
      await page.getByRole('button', { name: 'Refresh from the flag service' }).click();
      await expect.poll(() => page.getByText(/^Last answer: /).textContent()).not.toBe('Last answer: never');
      expect(await page.getByText('A main build: no feature branches merged in.').count()).toBe(1);
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  describe('keys and dictation', () => {
    it('records the rewrite key and chord, verifies them, and rolls back a key the desktop did not take', async () => {
      const { page, problems } = await open(b, 'rewrite');
      const keyButton = page.getByRole('button', { name: 'Change rewrite key' });
      await expect.poll(() => keyButton.textContent()).toBe('Right Shift');
      await keyButton.click();
      await expect.poll(() => page.getByTestId('key-status').textContent()).toBe('Saved Left Ctrl.');
      expect(await keyButton.textContent()).toBe('Left Ctrl');
      expect((await svc(page)).keys.tarnwick).toBe('left_control');
      expect(await page.evaluate(() => localStorage.getItem('tarnwick.shortcut.tarnwickKey'))).toBe('left_control');

      // The desktop reports another key on read-back: the old key is set again.
      await page.evaluate(() => Object.assign(window.__daemon.svc, { recordKey: 'right_option', readBack: 'left_shift' }));
      await keyButton.click();
      await expect.poll(() => page.getByTestId('key-status').textContent()).toBe('Could not record that shortcut.');
      expect(await page.getByTestId('key-status').getAttribute('class')).toContain('error');
      expect((await calls(page, 'set_tarnwick_modifier_key')).map((c) => c.args.key)).toEqual(['left_control', 'right_option', 'left_control']);
      expect(await keyButton.textContent()).toBe('Left Ctrl');
      expect(await page.evaluate(() => localStorage.getItem('tarnwick.shortcut.tarnwickKey'))).toBe('left_control');

      await page.evaluate(() => Object.assign(window.__daemon.svc, { recordKey: { error: 'modifier recording timed out' }, readBack: null }));
      await keyButton.click();
      await expect.poll(() => page.getByTestId('key-status').textContent()).toBe('No key recorded. Press a modifier key.');

      const chordButton = page.getByRole('button', { name: 'Change fallback chord' });
      expect(await chordButton.textContent()).toBe('Super+Shift+G');
      await chordButton.click();
      await expect.poll(() => page.getByTestId('key-status').textContent()).toBe('Saved Ctrl+Alt+J.');
      expect((await svc(page)).chord).toEqual({ meta: false, shift: false, alt: true, control: true, key: 'j' });
      await page.evaluate(() => (window.__daemon.svc.recordChord = { error: 'unsupported shortcut chord key' }));
      await chordButton.click();
      await expect.poll(() => page.getByTestId('key-status').textContent()).toBe('Use a letter or number with at least one modifier.');

      // The sound switch goes back when the host refuses it.
      await fail(page, 'set_caret_sounds_enabled', 'read-only settings');
      await page.getByRole('switch', { name: 'Disable sound effects' }).click();
      await expect.poll(async () => (await calls(page, 'set_caret_sounds_enabled')).length).toBe(1);
      await expect.poll(() => page.getByRole('switch', { name: 'Disable sound effects' }).getAttribute('aria-checked')).toBe('true');
      expect(await page.getByTestId('rewrite-count').textContent()).toBe("You've run 12 rewrites so far.");
      expect(problems).toEqual([]);
      await page.close();
    });

    it('says how the rewrite is reached on a desktop that shows programs no key, and nothing on X11', async () => {
      const notice = 'On this Wayland desktop no program can see a tap of a key on its own (right Shift).';
      const wayland = await open(b, 'rewrite', { desktopKeys: notice });
      await expect.poll(() => wayland.page.getByTestId('desktop-keys').textContent()).toBe(notice);
      expect(wayland.problems).toEqual([]);
      await wayland.page.close();
      const x11 = await open(b, 'rewrite');
      await expect.poll(async () => (await calls(x11.page, 'desktop_keys_notice')).length).toBe(1);
      expect(await x11.page.getByTestId('desktop-keys').count()).toBe(0);
      expect(await x11.page.getByTestId('desktop-shortcuts').count()).toBe(0);
      expect(x11.problems).toEqual([]);
      await x11.page.close();
    });

    it("on GNOME offers to make the desktop's shortcuts and makes them only on the user's yes", async () => {
      const keys = [
        { keys: 'Super+Shift+G', option: '--rewrite' },
        { keys: 'Super+Shift+E', option: '--edit' },
        { keys: 'Super+Shift+D', option: '--dictate' },
      ];
      const said = 'Super+Shift+G rewrites, Super+Shift+E opens the edit pad, Super+Shift+D switches dictation on and off';
      const gnome = await open(b, 'rewrite', {
        desktopKeys: 'On this Wayland desktop no program can see a tap of a key on its own (right Shift).',
        shortcutOffer: { desktop: 'gnome', keys, made: false },
      });
      const offer = gnome.page.getByTestId('desktop-shortcuts');
      await expect.poll(() => offer.textContent()).toBe(
        `Tarnwick can add these shortcuts to GNOME for you: ${said}. Your other shortcuts stay as they are.`,
      );
      // Nothing is made until the user asks.
      expect((await calls(gnome.page, 'desktop_shortcuts_make')).length).toBe(0);
      // A refusal is said, and the offer stays.
      await fail(gnome.page, 'desktop_shortcuts_make', 'the settings are read-only');
      await gnome.page.getByTestId('make-shortcuts').click();
      await expect.poll(() => gnome.page.getByTestId('shortcuts-error').textContent()).toBe(
        'The shortcuts could not be made: the settings are read-only',
      );
      expect(await gnome.page.getByTestId('make-shortcuts').count()).toBe(1);
      await gnome.page.getByTestId('make-shortcuts').click();
      await expect.poll(() => offer.textContent()).toBe(
        `Your GNOME shortcuts are set: ${said}. You can change them in Settings, Keyboard, View and Customize Shortcuts.`,
      );
      expect((await calls(gnome.page, 'desktop_shortcuts_make')).length).toBe(2);
      expect(await gnome.page.getByTestId('make-shortcuts').count()).toBe(0);
      expect(await gnome.page.getByTestId('shortcuts-error').count()).toBe(0);
      expect(gnome.problems).toEqual([]);
      await gnome.page.close();
    });

    it("on GNOME adds the program's shell extension only on the user's yes, and says when it runs", async () => {
      const gnome = await open(b, 'privacy', { gnomeOffer: { added: false, running: false, extensions_off: false } });
      const said = gnome.page.getByTestId('gnome-extension');
      await expect.poll(async () => (await said.textContent())?.trim()).toBe(
        'GNOME tells programs nothing of which window you work in, so Tarnwick names only programs that show their ' +
          "text to accessibility. A small GNOME Shell extension of Tarnwick's tells it the title and program of the " +
          'window in front, nothing else. Add it? GNOME starts it the next time you sign in.',
      );
      expect((await calls(gnome.page, 'gnome_extension_add')).length).toBe(0);
      await fail(gnome.page, 'gnome_extension_add', 'the extensions folder is read-only');
      await gnome.page.getByTestId('add-gnome-extension').click();
      await expect.poll(async () => (await gnome.page.getByTestId('gnome-extension-error').textContent())?.trim()).toBe(
        'The extension could not be added: the extensions folder is read-only',
      );
      await gnome.page.getByTestId('add-gnome-extension').click();
      await expect.poll(async () => (await said.textContent())?.trim()).toBe(
        "Tarnwick's GNOME Shell extension is added and switched on. GNOME starts it the next time you sign in.",
      );
      expect((await calls(gnome.page, 'gnome_extension_add')).length).toBe(2);
      expect(await gnome.page.getByTestId('add-gnome-extension').count()).toBe(0);
      expect(gnome.problems).toEqual([]);
      await gnome.page.close();
      // Off GNOME the page says nothing of it.
      const other = await open(b, 'privacy', {});
      await expect.poll(async () => (await calls(other.page, 'gnome_extension_offer')).length).toBeGreaterThan(0);
      expect(await other.page.getByTestId('gnome-extension').count()).toBe(0);
      expect(other.problems).toEqual([]);
      await other.page.close();
    });

    it('lets the desktop type into browsers only on the user\'s yes, and takes it back', async () => {
      const page = await open(b, 'rewrite', {
        desktopKeys: 'On this Wayland desktop no program can see a tap of a key on its own (right Shift).',
        typingOffer: { allowed: false },
      });
      const said = page.page.getByTestId('desktop-typing');
      await expect.poll(async () => (await said.textContent())?.trim()).toBe(
        'Browser text boxes take a rewrite only typed in, and on this desktop only the desktop itself can type for ' +
          'Tarnwick. Let it? The desktop asks you once in its own window, the first time a browser text box needs it.',
      );
      expect((await calls(page.page, 'desktop_typing_allow')).length).toBe(0);
      await page.page.getByTestId('desktop-typing-switch').click();
      await expect.poll(async () => (await said.textContent())?.trim()).toBe(
        'The desktop types rewrites into browser text boxes for Tarnwick. It asked you once in its own window; if it ' +
          'ends that, Tarnwick asks again the next time.',
      );
      await page.page.getByTestId('desktop-typing-switch').click();
      await expect.poll(async () => (await calls(page.page, 'desktop_typing_allow')).map((c) => c.args.allow)).toEqual([
        true,
        false,
      ]);
      expect(page.problems).toEqual([]);
      await page.page.close();
    });

    it("through the desktop's portal asks for the shortcuts on the user's yes, says the keys given and a refusal", async () => {
      const asked = [
        { keys: 'Super+Shift+G', option: '--rewrite' },
        { keys: 'Super+Shift+E', option: '--edit' },
        { keys: 'Super+Shift+D', option: '--dictate' },
      ];
      const given = [
        { keys: 'Meta+Ctrl+R', option: '--rewrite' },
        { keys: '', option: '--edit' },
        { keys: 'Meta+Ctrl+D', option: '--dictate' },
      ];
      const kde = await open(b, 'rewrite', {
        desktopKeys: 'On this Wayland desktop no program can see a tap of a key on its own (right Shift).',
        shortcutOffer: { desktop: 'portal', keys: asked, made: false },
        shortcutAnswers: [{ made: false, refused: true }, { made: true, keys: given }],
      });
      const offer = kde.page.getByTestId('desktop-shortcuts');
      await expect.poll(() => offer.textContent()).toBe(
        'Tarnwick can ask this desktop for these shortcuts: Super+Shift+G rewrites, Super+Shift+E opens the edit pad, ' +
          'Super+Shift+D dictates while you hold it. The desktop asks you in its own window and may give other keys.',
      );
      expect((await calls(kde.page, 'desktop_shortcuts_make')).length).toBe(0);
      await kde.page.getByTestId('make-shortcuts').click();
      await expect.poll(async () => (await kde.page.getByTestId('shortcuts-refused').textContent())?.trim()).toBe(
        "You did not allow the shortcuts in the desktop's window, so none were made. You can ask again.",
      );
      expect(await kde.page.getByTestId('make-shortcuts').count()).toBe(1);
      await kde.page.getByTestId('make-shortcuts').click();
      await expect.poll(() => offer.textContent()).toBe(
        'This desktop gave Tarnwick these shortcuts: Meta+Ctrl+R rewrites, no key yet opens the edit pad, ' +
          "Meta+Ctrl+D dictates while you hold it. You can change them in the desktop's own shortcut settings.",
      );
      expect(await kde.page.getByTestId('shortcuts-refused').count()).toBe(0);
      expect(await kde.page.getByTestId('make-shortcuts').count()).toBe(0);
      expect(kde.problems).toEqual([]);
      await kde.page.close();

      const bare = await open(b, 'rewrite', {
        desktopKeys: 'On this Wayland desktop no program can see a tap of a key on its own (right Shift).',
        shortcutOffer: { desktop: 'kde', portal: 'absent' },
      });
      await expect.poll(() => bare.page.getByTestId('desktop-shortcuts').textContent()).toBe(
        "This desktop's portal offers programs no global shortcuts, so Tarnwick cannot add them for you: make them in the desktop's own settings.",
      );
      expect(await bare.page.getByTestId('make-shortcuts').count()).toBe(0);
      expect(bare.problems).toEqual([]);
      await bare.page.close();
    });

    it('dictation: the key hint, the switch against the microphone permission, and the microphone choice', async () => {
      const { page, problems } = await open(b, 'dictation', {}, { mic: 'denied' });
      const hint = page.getByTestId('dictation-hint');
      await expect.poll(() => hint.textContent()).toBe('Hold Left Alt to dictate.');
      const sw = page.getByRole('switch', { name: 'Enable voice dictation' });
      await sw.click();
      await expect.poll(() => hint.textContent()).toBe('Microphone access was not allowed. Try again to open the microphone settings.');
      expect(await sw.getAttribute('aria-checked')).toBe('false');
      await page.evaluate(() => (window.__daemon.mic = 'authorized'));
      await sw.click();
      await expect.poll(() => page.getByRole('switch', { name: 'Disable voice dictation' }).count()).toBe(1);
      expect(await page.evaluate(() => localStorage.getItem('tarnwick.voiceDictation'))).toBe('true');

      // The same key for rewriting and dictating: short and long press.
      await page.evaluate(() => (window.__daemon.svc.recordKey = 'right_shift'));
      await page.getByRole('button', { name: 'Change voice dictation key' }).click();
      await expect.poll(() => hint.textContent()).toBe(
        'Short press opens tarnwick, long press dictates. Hands-free latching needs the Left Ctrl chord here; repeat it to send.'
      );
      await page.locator('#mic-select').selectOption('device:USB Mic');
      await expect.poll(async () => (await svc(page)).micInputs.selected).toBe('device:USB Mic');
      await fail(page, 'set_dictation_input', 'no such device');
      await page.locator('#mic-select').selectOption('system');
      await expect.poll(() => page.getByTestId('mic-error').textContent()).toBe('Could not switch the microphone: no such device');
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  describe('aquarium settings', () => {
    it('bar style: position spots, switches after confirmation, the text size', async () => {
      const { page, problems } = await open(b, 'aquarium', { position: 'left' });
      const left = page.getByRole('button', { name: 'Left edge' });
      await expect.poll(() => left.getAttribute('aria-pressed')).toBe('true');
      await left.click(); // the current spot: nothing sent
      await page.getByRole('button', { name: 'Bottom-right corner' }).click();
      await expect.poll(() => page.getByRole('button', { name: 'Bottom-right corner' }).getAttribute('aria-pressed')).toBe('true');
      expect((await calls(page, 'companion_chat_set_position')).map((c) => c.args)).toEqual([{ position: 'bottom-right' }]);
      await fail(page, 'companion_chat_set_position', 'no aquarium');
      await page.getByRole('button', { name: 'Top (notch)' }).click();
      await expect.poll(async () => (await calls(page, 'companion_chat_set_position')).length).toBe(2);
      expect(await page.getByRole('button', { name: 'Bottom-right corner' }).getAttribute('aria-pressed')).toBe('true');

      await page.getByRole('switch', { name: 'Auto-hide top bar' }).click();
      await expect.poll(async () => (await svc(page)).autoHide).toBe(true);
      await page.getByRole('switch', { name: 'Reduce visual effects' }).click();
      await expect.poll(() => page.locator('.frame').getAttribute('class')).toContain('reduced-effects');

      const slider = page.getByRole('slider', { name: 'Aquarium text size' });
      await slider.fill('135');
      await expect.poll(() => page.getByTestId('text-size').textContent()).toBe('135%');
      expect(await page.evaluate(() => localStorage.getItem('tarnwick.appearance.aquariumTextSize'))).toBe('135');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('drop style: push to open and hiding, also from the drop itself', async () => {
      const { page, problems } = await open(b, 'aquarium', { aquariumActive: true });
      const hide = page.getByRole('switch', { name: 'Hide the drop' });
      await expect.poll(() => hide.count()).toBe(1);
      await hide.click();
      await expect.poll(() => page.getByRole('switch', { name: 'Show the drop' }).count()).toBe(1);
      await page.evaluate(() => window.__TARNWICK__.emit('tarnwick:aquarium-hidden', false));
      await expect.poll(() => page.getByRole('switch', { name: 'Hide the drop' }).getAttribute('aria-checked')).toBe('false');
      // Push to open starts off.
      await page.getByRole('switch', { name: 'Turn on push to open' }).click();
      await expect.poll(() => page.evaluate(() => localStorage.getItem('tarnwick.aquarium.pushToOpen'))).toBe('true');
      await page.getByRole('switch', { name: 'Turn off push to open' }).click();
      await expect.poll(() => page.evaluate(() => localStorage.getItem('tarnwick.aquarium.pushToOpen'))).toBe('false');
      const emitted = (await calls(page, 'plugin:event|emit')).map((c) => [c.args.event, c.args.payload]);
      expect(emitted).toContainEqual(['tarnwick:aquarium-hide', true]);
      expect(emitted).toContainEqual(['tarnwick:aquarium-push-to-open', true]);
      expect(emitted).toContainEqual(['tarnwick:aquarium-push-to-open', false]);
      expect(await page.getByText('Dim glass when not focused').count()).toBe(1);
      expect(problems).toEqual([]);
      await page.close();
    });
  });

  describe('refer a friend', () => {
    const status = {
      goal: 5, credits: 4, invited: 6, joined: 5, activated: 4, reward: null, link: 'https://example.com/r/ABCD2345',
      can_claim: true, activation: { min_uses: 5, min_days: 2 },
      friends: [{ label: 'Sam', email: 'sam@example.com', stage: 'joined', joined_at: null, progress: { uses: 3, days: 1 } }]
    };

    it('shows progress, friends and one invite field near the goal; keeps only the addresses that failed', async () => {
      const { page, problems } = await open(b, 'referrals', {
        referral: status,
        inviteReply: { sent: ['a@example.com'], resent: [], cooldown: [], already_user: [], self: [], invalid: ['nope'], failed: [], limit_reached: false }
      }, { reduceEffects: true });
      await expect.poll(() => page.getByTestId('merch-count').textContent()).toBe('4 of 5 merch credits');
      expect(await page.getByRole('progressbar').getAttribute('aria-label')).toBe('4 of 5 merch credits');
      expect(await page.getByTestId('friend').textContent()).toContain('Joined. 3 of 5 uses on 1 of 2 days.');
      expect(await page.getByTestId('referral-card').textContent()).toContain('1 more friend to get free merch.');
      const fieldsOf = () => page.getByRole('textbox', { name: /Friend's email/ });
      await expect.poll(() => fieldsOf().count()).toBe(1);
      await fieldsOf().first().fill('a@example.com');
      await expect.poll(() => fieldsOf().count()).toBe(2);
      await fieldsOf().nth(1).fill('nope');
      await fieldsOf().nth(2).fill('  ');
      await page.getByRole('button', { name: 'Send invites' }).click();
      await expect.poll(() => page.getByTestId('invite-error').textContent()).toBe("Doesn't look like an email address: nope");
      expect(await page.getByTestId('invite-notice').textContent()).toBe('1 invite on the way.');
      expect((await svc(page)).invited).toEqual(['a@example.com', 'nope']);
      expect(await fieldsOf().first().inputValue()).toBe('nope');

      await page.getByRole('textbox', { name: 'Invite code' }).fill(' FRIEND22 ');
      await page.getByRole('button', { name: 'Claim' }).click();
      await expect.poll(() => page.getByTestId('claim-message').textContent()).toBe("Done! That's a merch credit for you and one for your friend.");
      expect((await svc(page)).claimed).toBe('FRIEND22');
      await fail(page, 'referral_claim_code', 'That code is not valid.');
      await page.getByRole('textbox', { name: 'Invite code' }).fill('BAD');
      await page.getByRole('button', { name: 'Claim' }).click();
      await expect.poll(() => page.getByTestId('claim-message').textContent()).toBe('That code is not valid.');

      // Dismissing the sidebar card keeps it away.
      await page.getByRole('button', { name: 'Dismiss' }).click();
      await expect.poll(() => page.getByTestId('referral-card').count()).toBe(0);
      expect(await page.evaluate(() => localStorage.getItem('tarnwick-promo-dismissed:refer-a-friend'))).toBe('1');
      expect(problems).toEqual([]);
      await page.close();
    });

    it('celebrates new credits once; complete without a reward reads Unlocked; failures say why', async () => {
      const { page, problems } = await open(b, 'referrals', { referral: { ...status, credits: 5, activated: 5 } }, {}, [soundSpy]);
      await expect.poll(() => page.getByTestId('merch-count').textContent()).toBe('Unlocked!');
      await expect.poll(() => page.getByTestId('celebration').textContent()).toBe('+5 merch credits since you last looked!');
      // the plop with the burst at the fill's end (no reward yet, so no chime)
      await expect.poll(() => page.evaluate(() => window.__sounds.map((s) => [s.file, s.volume]))).toEqual([['/plopp.mp3', 0.5]]);
      expect(await page.getByTestId('referral-card').count()).toBe(0);
      expect(await page.getByText('You did it!').count()).toBe(0);
      await page.reload();
      await expect.poll(() => page.getByTestId('merch-count').textContent()).toBe('Unlocked!');
      await page.waitForTimeout(300);
      expect(await page.getByTestId('celebration').count()).toBe(0);
      await page.close();

      const signedOut = await open(b, 'referrals');
      await expect.poll(() => signedOut.page.getByTestId('referral-load-error').textContent()).toBe(
        'Sign in to refer friends and track your progress.'
      );
      expect(problems.concat(signedOut.problems)).toEqual([]);
      await signedOut.page.close();
    });
  });

  describe('community, release notes and the bug form', () => {
    it('offers only the configured links and opens them in the browser', async () => {
      const helpLinks = {
        links: { discord: 'https://discord.example.com/x', docs: 'https://docs.example.com', bug_form: 'https://forms.example.com/bug' },
        creators: [{ name: 'Ada', url: 'https://example.com/ada' }]
      };
      const { page, problems } = await open(b, 'community', { helpLinks });
      await expect.poll(() => page.getByRole('button', { name: 'Discord' }).count()).toBe(1);
      expect(await page.getByRole('button', { name: 'Slack' }).count()).toBe(0);
      await page.getByRole('button', { name: 'Documentation' }).click();
      await page.getByRole('button', { name: 'Ada' }).click();
      await page.locator('nav .nav-item', { hasText: 'Report a bug' }).click();
      await page.getByRole('button', { name: 'Open the bug form' }).click();
      // The sidebar's foot offers the documentation site too.
      await page.getByRole('button', { name: 'Support & docs' }).click();
      await expect.poll(async () => (await svc(page)).opened).toEqual([
        'https://docs.example.com', 'https://example.com/ada', 'https://forms.example.com/bug', 'https://docs.example.com'
      ]);
      await page.locator('nav .nav-item', { hasText: "What's new" }).click();
      await expect.poll(() => page.getByRole('heading', { name: /^Version / }).count()).toBeGreaterThan(0);
      expect(problems).toEqual([]);
      await page.close();
    });

    it('says when no link is set up, and the bug report offers no form', async () => {
      const { page, problems } = await open(b, 'community');
      await expect.poll(() => page.getByTestId('no-links').count()).toBe(1);
      expect(await page.getByRole('button', { name: 'Support & docs' }).count()).toBe(0);
      await page.locator('nav .nav-item', { hasText: 'Report a bug' }).click();
      await expect.poll(() => page.getByRole('button', { name: 'Open logs folder' }).count()).toBe(1);
      expect(await page.getByRole('button', { name: 'Open the bug form' }).count()).toBe(0);
      expect(problems).toEqual([]);
      await page.close();
    });
  });
});
