// The sign-in component's behaviour, apart from its drawing: its views, the
// waits on the browser, the confirmation countdown and the texts it shows.
import { errorText } from './host.js';

export const TEXTS = Object.freeze({
  defaultSubtitle: 'Sign in to start using Tarnwick.',
  signInFailed: 'Sign-in failed. Please try again.',
  notCompleted: "Sign-in didn't complete. Please try again.",
  needBoth: 'Enter your email and password.',
  shortPassword: 'Password must be at least 8 characters.',
  needPassword: 'Enter your password to sign in.',
  stillUnconfirmed: "That email isn't confirmed yet. We sent you a fresh link, open it to continue.",
  needEmail: 'Enter your email above first.'
});

export const FADE_MS = 150;
export const BROWSER_LIMIT_MS = 60_000;
export const COMPLETING_LIMIT_MS = 30_000;
export const RESEND_SECONDS = 30;
export const MIN_PASSWORD = 8;

/**
 * `auth`: the auth state's calls, or a function that returns the current
 * ones (a page whose `auth` can be replaced hands that, so that a call goes
 * to the one it has then); `timers`: {setTimeout, clearTimeout,
 * setInterval, clearInterval} (the page's own by default); `changed` is
 * called after every change of the state.
 */
export function createSignIn({ auth, changed = () => {}, timers = globalThis } = {}) {
  const calls = () => (typeof auth === 'function' ? auth() : auth);
  const s = {
    mode: 'signin',
    view: 'form',
    email: '',
    password: '',
    busy: false,
    error: null,
    resetSent: false,
    slow: false,
    returnView: 'form',
    countdown: 0,
    leaving: false
  };
  let limitTimer = null;
  let fadeTimer = null;
  let countdownTimer = null;

  const update = () => changed(s);

  function stopLimit() {
    if (limitTimer !== null) timers.clearTimeout(limitTimer);
    limitTimer = null;
  }

  function startLimit(view) {
    stopLimit();
    s.slow = false;
    const ms = view === 'browser' ? BROWSER_LIMIT_MS : view === 'completing' ? COMPLETING_LIMIT_MS : 0;
    if (ms > 0)
      limitTimer = timers.setTimeout(() => {
        limitTimer = null;
        s.slow = true;
        update();
      }, ms);
  }

  // View changes fade out, then the new view comes in.
  function go(view, { error = null, mode } = {}) {
    s.leaving = true;
    update();
    if (fadeTimer !== null) timers.clearTimeout(fadeTimer);
    fadeTimer = timers.setTimeout(() => {
      fadeTimer = null;
      s.view = view;
      s.error = error;
      if (mode) s.mode = mode;
      s.leaving = false;
      startLimit(view);
      update();
    }, FADE_MS);
  }

  function startCountdown() {
    if (countdownTimer !== null) timers.clearInterval(countdownTimer);
    s.countdown = RESEND_SECONDS;
    countdownTimer = timers.setInterval(() => {
      s.countdown = Math.max(0, s.countdown - 1);
      if (s.countdown === 0) {
        timers.clearInterval(countdownTimer);
        countdownTimer = null;
      }
      update();
    }, 1000);
  }

  function fail(e) {
    s.error = errorText(e) || TEXTS.signInFailed;
  }

  async function busyWhile(work) {
    s.busy = true;
    update();
    try {
      await work();
    } catch (e) {
      fail(e);
    } finally {
      s.busy = false;
      update();
    }
  }

  // Signed in, the form forgets the password: the window is shown again
  // at the next sign-out, and must not hold it ready for anyone.
  function forgetPassword() {
    s.password = '';
  }

  return {
    state: s,
    setEmail(v) {
      s.email = v;
    },
    setPassword(v) {
      s.password = v;
    },

    // Events of the desktop program.
    pending() {
      s.returnView = s.view === 'browser' ? 'form' : s.view;
      s.error = null;
      go('completing');
    },
    failed(payload) {
      stopLimit();
      const message = typeof payload === 'string' && payload !== '' ? payload : TEXTS.signInFailed;
      const target = s.view === 'completing' ? s.returnView : s.view === 'browser' ? 'form' : s.view;
      if (target === s.view) {
        s.error = message;
        update();
      } else {
        go(target, { error: message });
      }
    },
    authChanged(payload) {
      if (payload && payload.signed_in === false && (s.view === 'browser' || s.view === 'completing')) {
        stopLimit();
        go('form', { error: TEXTS.notCompleted });
      }
    },

    // The user's actions.
    async google() {
      if (s.busy) return;
      s.error = null;
      await busyWhile(async () => {
        await calls().startBrowserSignIn();
        go('browser');
      });
    },
    async submit() {
      s.error = null;
      const email = s.email.trim();
      if (email === '' || s.password === '') {
        s.error = TEXTS.needBoth;
        return update();
      }
      if (s.mode === 'signup' && s.password.length < MIN_PASSWORD) {
        s.error = TEXTS.shortPassword;
        return update();
      }
      await busyWhile(async () => {
        const r =
          s.mode === 'signin'
            ? await calls().signInWithPassword(email, s.password)
            : await calls().signUpWithPassword(email, s.password);
        if (r && r.needs_confirmation === true) {
          go('confirm');
          startCountdown();
        } else {
          forgetPassword();
        }
      });
    },
    async confirmed() {
      if (s.busy) return;
      if (s.password === '') {
        go('form', { error: TEXTS.needPassword, mode: 'signin' });
        return;
      }
      await busyWhile(async () => {
        const r = await calls().signInWithPassword(s.email.trim(), s.password);
        if (r && r.needs_confirmation === true) {
          s.error = TEXTS.stillUnconfirmed;
          startCountdown();
        } else {
          forgetPassword();
        }
      });
    },
    async resend() {
      if (s.busy || s.countdown > 0) return;
      startCountdown();
      await busyWhile(() => calls().resendConfirmation(s.email.trim()));
    },
    async forgot() {
      if (s.mode !== 'signin') return;
      const email = s.email.trim();
      if (email === '') {
        s.error = TEXTS.needEmail;
        return update();
      }
      await busyWhile(async () => {
        await calls().requestPasswordReset(email);
        s.resetSent = true;
      });
    },
    toggleMode() {
      s.mode = s.mode === 'signin' ? 'signup' : 'signin';
      s.error = null;
      s.resetSent = false;
      update();
    },
    back() {
      stopLimit();
      go('form', { mode: 'signin' });
    },
    destroy() {
      stopLimit();
      if (fadeTimer !== null) timers.clearTimeout(fadeTimer);
      if (countdownTimer !== null) timers.clearInterval(countdownTimer);
      fadeTimer = countdownTimer = null;
    }
  };
}
