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
});
