// The account state a window shows: whether the user is signed in, mirrored
// from the desktop program, which holds the session itself. The calls that
// drive a sign-in reject with the desktop program's own text, which the
// pages show unchanged.
import { invoke } from './host.js';
import { EV, on as onEvent } from './events.js';
import { windowAnalytics } from './analytics.js';
import { createMirror } from './mirror.js';

export const SIGNED_OUT = Object.freeze({ signed_in: false, email: null, name: null, user_id: null });

function text(v) {
  return typeof v === 'string' ? v : null;
}

/** An account status as the pages hold it, whatever the host answered. */
export function normaliseStatus(raw) {
  if (!raw || typeof raw !== 'object' || raw.signed_in !== true) return { ...SIGNED_OUT };
  return { signed_in: true, email: text(raw.email), name: text(raw.name), user_id: text(raw.user_id) };
}

/**
 * One window's auth state: {status, loading}. `call` and `on` default to the
 * host bridge; `log` receives the failures the state swallows; `identify`
 * tells the window's analytics who signed in.
 */
export function createAuthState({
  call = invoke,
  on = onEvent,
  log = console,
  identify = (userId, email, name) => windowAnalytics().identifySignedIn(userId, email, name)
} = {}) {
  const mirror = createMirror(
    { status: { ...SIGNED_OUT }, loading: true },
    { on, log, event: EV.authChanged, listenFailed: 'auth listeners failed' }
  );
  const set = mirror.set;

  // A call's outcome as {ok, value} or {ok: false, error}; never rejects.
  const outcome = (cmd) => {
    try {
      return Promise.resolve(call(cmd)).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error })
      );
    } catch (error) {
      return Promise.resolve({ ok: false, error });
    }
  };

  /**
   * The quick answer from the stored session, then the full one. Both are
   * asked at once: a page showing the account waits for one round trip to
   * the host, not two in a row.
   */
  async function refresh() {
    const quick = outcome('auth_status_local');
    const full = outcome('auth_status');
    const l = await quick;
    if (l.ok) {
      const local = l.value;
      const signedIn = !!(local && local.signed_in === true);
      if (signedIn !== mirror.get().status.signed_in) {
        set({
          status: signedIn
            ? { ...mirror.get().status, signed_in: true, email: text(local.email), user_id: text(local.user_id) }
            : { ...SIGNED_OUT },
          loading: false
        });
      }
    } else {
      log.warn('auth_status_local failed', l.error);
    }
    const f = await full;
    if (f.ok) {
      const status = normaliseStatus(f.value);
      set({ status, loading: false });
      if (status.signed_in && status.user_id) {
        try {
          identify(status.user_id, status.email, status.name);
        } catch {
          /* analytics never affect the page */
        }
      }
    } else {
      log.warn('auth_status failed', f.error);
    }
    if (mirror.get().loading) set({ ...mirror.get(), loading: false });
  }

  return {
    subscribe: mirror.subscribe,
    get: mirror.get,
    refresh,
    /** Once per window: refresh now and on every change the host announces. */
    install: () => mirror.install(refresh),
    startBrowserSignIn: () => call('auth_start'),
    signInWithPassword: (email, password) => call('auth_password_sign_in', { email, password }),
    signUpWithPassword: (email, password) => call('auth_password_sign_up', { email, password }),
    resendConfirmation: (email) => call('auth_resend_confirmation', { email }),
    requestPasswordReset: (email) => call('auth_request_password_reset', { email }),
    changePassword: (currentPassword, newPassword) =>
      call('auth_change_password', { currentPassword, newPassword }),
    async signOut() {
      await call('auth_sign_out');
      await refresh();
    }
  };
}
