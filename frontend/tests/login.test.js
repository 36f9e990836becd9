import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, calls } from './browser.js';

if (!haveChromium) console.warn(`login page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

describe.skipIf(!haveChromium)('login window', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it('signs in with a password, hiding itself once the host says so', async () => {
    const { page, problems } = await openPage(b, '/login', { label: 'login' });
    await expect.poll(() => page.locator('h1').textContent()).toBe('Welcome to Tarnwick');
    expect(await page.locator('.sub').textContent()).toBe('Sign in to continue.');
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('light');

    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await expect.poll(() => page.getByRole('alert').textContent()).toBe('Enter your email and password.');

    await page.getByPlaceholder('you@example.com').fill(' ann@example.com ');
    await page.getByPlaceholder('Password').fill('secret-pw');
    await page.getByPlaceholder('Password').press('Enter');
    await expect.poll(async () => (await calls(page, 'auth_password_sign_in')).map((c) => c.args)).toEqual([
      { email: 'ann@example.com', password: 'secret-pw' }
    ]);
    await page.evaluate(() => window.__TARNWICK__.emit('auth-changed', { signed_in: true }));
    await expect.poll(async () => (await calls(page, 'plugin:window|close')).length).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('waits for the confirmation e-mail, and its close button and Escape quit', async () => {
    const { page, problems } = await openPage(b, '/login', {
      label: 'login',
      daemon: { signInReply: { needs_confirmation: true } }
    });
    await page.getByPlaceholder('you@example.com').fill('ann@example.com');
    await page.getByPlaceholder('Password').fill('secret-pw');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await expect.poll(() => page.locator('h1').textContent()).toBe('Check your email');
    expect(await page.locator('.sub b').textContent()).toBe('ann@example.com');
    await expect.poll(() => page.getByRole('button', { name: /Resend confirmation email \(\d+s\)/ }).isDisabled()).toBe(
      true
    );

    await page.getByRole('button', { name: 'Quit Tarnwick' }).click();
    await page.keyboard.press('Escape');
    await expect.poll(async () => (await calls(page, 'quit_app')).length).toBe(2);
    expect(problems).toEqual([]);
    await page.close();
  });
  it('without an account service shows what the own model endpoint needs, and goes on once it works', async () => {
    const { page, problems } = await openPage(b, '/login', {
      label: 'login',
      daemon: {
        modelAccess: {
          usable: false,
          route: 'endpoint_needed',
          account_service: false,
          reason: 'Tarnwick needs a model endpoint to do this. Put the address and model of yours in ~/.tarnwick/byok.toml',
          endpoint: null,
          byok_path: '~/.tarnwick/byok.toml'
        }
      }
    });
    await expect.poll(() => page.locator('h1').textContent()).toBe('A model endpoint is needed');
    // A missing file is explained once, by the how-to and its example.
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(await page.locator('.sub').textContent()).toContain('~/.tarnwick/byok.toml');
    expect(await page.locator('pre').textContent()).toContain('chat_model = ');

    // A file that cannot be used is named with what is wrong in it.
    await page.evaluate(() => {
      window.__daemon.modelAccess = {
        usable: false,
        route: 'endpoint_broken',
        account_service: false,
        reason: "Tarnwick can't use the model endpoint in ~/.tarnwick/byok.toml: base_url is missing. Fix the file, then try again.",
        endpoint: null,
        byok_path: '~/.tarnwick/byok.toml'
      };
    });
    await page.getByRole('button', { name: 'Check again' }).click();
    await expect.poll(() => page.getByRole('alert').count()).toBe(1);
    expect(await page.getByRole('alert').textContent()).toContain('base_url is missing');
    // No sign-in form leads nowhere.
    expect(await page.getByPlaceholder('you@example.com').count()).toBe(0);

    // A check that failed says what failed in words; the client's own
    // text waits behind "Details". A new check clears it while it runs.
    await page.evaluate(() => {
      window.__daemon.modelAccess = {
        usable: false,
        route: 'endpoint_unreachable',
        account_service: false,
        reason: 'Your model endpoint at http://127.0.0.1:9/v1 refused the API key. Check api_key in ~/.tarnwick/byok.toml.',
        endpoint: null,
        byok_path: '~/.tarnwick/byok.toml',
        detail: 'BYOK endpoint 401 Unauthorized: {"error":{"code":"invalid_api_key"}}'
      };
    });
    await page.getByRole('button', { name: 'Check again' }).click();
    await expect.poll(() => page.getByRole('alert').textContent()).toContain('refused the API key');
    expect(await page.getByRole('alert').textContent()).not.toContain('{');
    expect(await page.locator('details').getAttribute('open')).toBeNull();
    expect(await page.locator('details pre').isVisible()).toBe(false);
    await page.locator('details summary').click();
    await expect.poll(() => page.locator('details pre').textContent()).toContain('invalid_api_key');
    await page.evaluate(() => {
      window.__daemon.modelAccessDelayMs = 1500;
    });
    await page.getByRole('button', { name: 'Check again' }).click();
    await expect.poll(() => page.getByRole('status').textContent()).toBe('Checking your model endpoint…');
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(await page.locator('details').count()).toBe(0);
    await expect.poll(() => page.getByRole('alert').count()).toBe(1);
    await page.evaluate(() => {
      window.__daemon.modelAccessDelayMs = 0;
    });

    await page.evaluate(() => {
      window.__daemon.modelAccess = {
        usable: true,
        route: 'own_endpoint',
        account_service: false,
        reason: null,
        endpoint: 'https://models.example/v1',
        byok_path: '~/.tarnwick/byok.toml'
      };
    });
    await page.getByRole('button', { name: 'Check again' }).click();
    await expect.poll(() => page.locator('h1').textContent()).toBe("You're all set");
    const said = await page.locator('.sub').textContent();
    expect(said).toContain('No account service is set up');
    expect(said).toContain('https://models.example/v1');
    await page.getByRole('button', { name: 'Continue' }).click();
    await expect.poll(async () => (await calls(page, 'open_settings_window')).length).toBe(1);
    await expect.poll(async () => (await calls(page, 'plugin:window|close')).length).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });
});
