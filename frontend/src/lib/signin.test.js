import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { createSignIn, TEXTS, BROWSER_LIMIT_MS, FADE_MS } from './signin.js';
import { createAuthState, SIGNED_OUT } from './auth.js';

function fakeAuth(overrides = {}) {
  return {
    startBrowserSignIn: vi.fn(async () => null),
    signInWithPassword: vi.fn(async () => ({ needs_confirmation: false })),
    signUpWithPassword: vi.fn(async () => ({ signed_in: true, needs_confirmation: false })),
    resendConfirmation: vi.fn(async () => null),
    requestPasswordReset: vi.fn(async () => null),
    ...overrides
  };
}

describe('sign-in component', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function settle() {
    await vi.advanceTimersByTimeAsync(FADE_MS);
  }

  it('a form handed its auth through a function calls the one it holds at each call', async () => {
    const first = fakeAuth();
    const second = fakeAuth();
    let current = first;
    const c = createSignIn({ auth: () => current });
    current = second;
    await c.google();
    expect(first.startBrowserSignIn).not.toHaveBeenCalled();
    expect(second.startBrowserSignIn).toHaveBeenCalledTimes(1);
    c.destroy();
  });

  it('a browser sign-in that never returns turns slow after a minute', async () => {
    const auth = fakeAuth();
    const c = createSignIn({ auth });
    await c.google();
    await settle();
    expect(c.state.view).toBe('browser');
    expect(c.state.slow).toBe(false);
    await vi.advanceTimersByTimeAsync(BROWSER_LIMIT_MS - 1);
    expect(c.state.slow).toBe(false);
    await vi.advanceTimersByTimeAsync(2);
    expect(c.state.slow).toBe(true);
    // "Use email instead" goes back to the form without an error.
    c.back();
    await settle();
    expect(c.state).toMatchObject({ view: 'form', mode: 'signin', error: null });
    c.destroy();
  });

  it('an error while completing returns to where the user was before the browser', async () => {
    const c = createSignIn({ auth: fakeAuth() });
    await c.google();
    await settle();
    c.pending();
    await settle();
    expect(c.state.view).toBe('completing');
    c.failed('The code has expired.');
    await settle();
    expect(c.state).toMatchObject({ view: 'form', error: 'The code has expired.' });
    // An empty payload gets the general text; in the form only the error changes.
    c.failed('');
    expect(c.state).toMatchObject({ view: 'form', error: TEXTS.signInFailed });
    c.destroy();
  });

  it('a signed-out change during the wait ends it with its own text', async () => {
    const c = createSignIn({ auth: fakeAuth() });
    await c.google();
    await settle();
    c.authChanged({ signed_in: true });
    expect(c.state.view).toBe('browser');
    c.authChanged({ signed_in: false });
    await settle();
    expect(c.state).toMatchObject({ view: 'form', error: TEXTS.notCompleted });
    c.destroy();
  });

  it.each([
    ['signin', '1234567', true],
    ['signup', '1234567', false],
    ['signup', '12345678', true]
  ])('in %s mode a password of %j is sent: %s', async (mode, password, sent) => {
    const auth = fakeAuth();
    const c = createSignIn({ auth });
    if (mode === 'signup') c.toggleMode();
    c.setEmail('  ann@example.com ');
    c.setPassword(password);
    await c.submit();
    const call = mode === 'signin' ? auth.signInWithPassword : auth.signUpWithPassword;
    if (sent) {
      expect(call).toHaveBeenCalledWith('ann@example.com', password);
      expect(c.state.error).toBe(null);
    } else {
      expect(call).not.toHaveBeenCalled();
      expect(c.state.error).toBe(TEXTS.shortPassword);
    }
    c.destroy();
  });

  it('refuses an empty e-mail or password and shows the host error unchanged', async () => {
    const auth = fakeAuth({ signInWithPassword: vi.fn(async () => Promise.reject('Invalid email or password.')) });
    const c = createSignIn({ auth });
    c.setEmail('   ');
    c.setPassword('x');
    await c.submit();
    expect(c.state.error).toBe(TEXTS.needBoth);
    c.setEmail('ann@example.com');
    await c.submit();
    expect(c.state).toMatchObject({ error: 'Invalid email or password.', busy: false });
    c.destroy();
  });

  it('an unconfirmed address waits for confirmation and resends once per 30 seconds', async () => {
    const auth = fakeAuth({ signInWithPassword: vi.fn(async () => ({ needs_confirmation: true })) });
    const c = createSignIn({ auth });
    c.setEmail('ann@example.com');
    c.setPassword('secret-pw');
    await c.submit();
    await settle();
    expect(c.state.view).toBe('confirm');
    expect(c.state.countdown).toBe(30 - 0);
    await c.resend();
    expect(auth.resendConfirmation).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(c.state.countdown).toBe(0);
    await c.resend();
    await c.resend();
    expect(auth.resendConfirmation).toHaveBeenCalledTimes(1);
    // Still unconfirmed after "I confirmed my email".
    await c.confirmed();
    expect(c.state.error).toBe(TEXTS.stillUnconfirmed);
    // Without a password it goes back to the form.
    c.setPassword('');
    await c.confirmed();
    await settle();
    expect(c.state).toMatchObject({ view: 'form', mode: 'signin', error: TEXTS.needPassword });
    c.destroy();
  });

  it('forgets the password once signed in, and keeps it while it is still needed', async () => {
    const rejected = () => Promise.reject('Invalid email or password.');
    for (const [what, answer, kept] of [
      ['signed in', async () => ({ needs_confirmation: false }), ''],
      ['refused', rejected, 'secret-pw'],
      ['awaiting confirmation', async () => ({ needs_confirmation: true }), 'secret-pw']
    ]) {
      const c = createSignIn({ auth: fakeAuth({ signInWithPassword: vi.fn(answer) }) });
      c.setEmail('ann@example.com');
      c.setPassword('secret-pw');
      await c.submit();
      expect([what, c.state.password]).toEqual([what, kept]);
      c.destroy();
    }
    // Confirmed later: the sign-in that follows forgets it too.
    const answers = [{ needs_confirmation: true }, { needs_confirmation: false }];
    const c = createSignIn({ auth: fakeAuth({ signInWithPassword: vi.fn(async () => answers.shift()) }) });
    c.setEmail('ann@example.com');
    c.setPassword('secret-pw');
    await c.submit();
    await c.confirmed();
    expect(c.state.password).toBe('');
    c.destroy();
  });

  it('a password reset needs an e-mail and is offered only when signing in', async () => {
    const auth = fakeAuth();
    const c = createSignIn({ auth });
    await c.forgot();
    expect(c.state.error).toBe(TEXTS.needEmail);
    c.setEmail(' ann@example.com ');
    await c.forgot();
    expect(auth.requestPasswordReset).toHaveBeenCalledWith('ann@example.com');
    expect(c.state.resetSent).toBe(true);
    c.toggleMode();
    expect(c.state).toMatchObject({ mode: 'signup', resetSent: false, error: null });
    await c.forgot();
    expect(auth.requestPasswordReset).toHaveBeenCalledTimes(1);
    c.destroy();
  });
});

describe('auth state', () => {
  it('takes the quick local answer, then the full one', async () => {
    const answers = {
      auth_status_local: { signed_in: true, email: 'ann@example.com', name: null, user_id: 'u-1' },
      auth_status: { signed_in: true, email: 'ann@example.com', name: 'Ann', user_id: 'u-1' }
    };
    const seen = [];
    const identified = [];
    const state = createAuthState({
      call: async (cmd) => answers[cmd],
      on: () => () => {},
      log: { warn() {} },
      identify: (...who) => identified.push(who)
    });
    state.subscribe((s) => seen.push(structuredClone(s)));
    await state.refresh();
    expect(seen.map((s) => [s.loading, s.status.name, s.status.signed_in])).toEqual([
      [true, null, false],
      [false, null, true],
      [false, 'Ann', true]
    ]);
    // The analytics user is identified from the full answer only.
    expect(identified).toEqual([['u-1', 'ann@example.com', 'Ann']]);
  });

  it('asks for the full answer without waiting for the quick one, and still applies them in order', async () => {
    const held = new Map();
    const asked = [];
    const seen = [];
    const state = createAuthState({
      call: (cmd) => {
        asked.push(cmd);
        return new Promise((resolve) => held.set(cmd, resolve));
      },
      on: () => () => {},
      log: { warn() {} },
      identify: () => {}
    });
    state.subscribe((s) => seen.push([s.loading, s.status.name, s.status.signed_in]));
    const done = state.refresh();
    expect(asked).toEqual(['auth_status_local', 'auth_status']);
    // The full answer comes first; the quick one, later, does not undo it.
    held.get('auth_status')({ signed_in: true, email: 'ann@example.com', name: 'Ann', user_id: 'u-1' });
    await Promise.resolve();
    held.get('auth_status_local')({ signed_in: false });
    await done;
    expect(seen).toEqual([
      [true, null, false],
      [false, 'Ann', true]
    ]);
  });

  it('failures are logged and only end the loading', async () => {
    const warnings = [];
    const state = createAuthState({
      call: async (cmd) => Promise.reject(`${cmd} is down`),
      on: () => {
        throw new Error('no events');
      },
      log: { warn: (m) => warnings.push(m) }
    });
    state.install();
    await vi.waitFor(() => expect(state.get().loading).toBe(false));
    expect(state.get().status).toEqual(SIGNED_OUT);
    expect(warnings).toEqual(['auth listeners failed', 'auth_status_local failed', 'auth_status failed']);
  });

  it('signing out asks the host, then reads the state again', async () => {
    const calls = [];
    const state = createAuthState({
      call: async (cmd, args) => {
        calls.push(args === undefined ? cmd : [cmd, args]);
        return cmd === 'auth_sign_out' ? null : { signed_in: false };
      },
      on: () => () => {}
    });
    await state.signOut();
    await state.changePassword('old', 'new-password');
    expect(calls).toEqual([
      'auth_sign_out', 'auth_status_local', 'auth_status',
      ['auth_change_password', { currentPassword: 'old', newPassword: 'new-password' }]
    ]);
  });
});
