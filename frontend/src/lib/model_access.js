// Whether the features that ask a model may run, as the desktop program
// answers it: a signed-in session, or, while no account service is
// configured, a model endpoint of the user's own in byok.toml. The sign-in
// window and onboarding's sign-in step read it to tell the user what to set
// up when there is no account to sign in to.
import { invoke } from './host.js';

/** What an answer means for a page, whatever the host sent. */
export function normaliseAccess(raw) {
  const r = raw && typeof raw === 'object' ? raw : {};
  const text = (v) => (typeof v === 'string' && v !== '' ? v : null);
  return {
    usable: r.usable === true,
    route: text(r.route) ?? 'sign_in_needed',
    // Unknown means an account service: the sign-in form is the safe default.
    accountService: r.account_service !== false,
    reason: text(r.reason),
    endpoint: text(r.endpoint),
    // The failed check's own error text: shown only on request.
    detail: text(r.detail),
    byokPath: text(r.byok_path) ?? '~/.tarnwick/byok.toml'
  };
}

/** Whether the page should show the own-endpoint panel instead of the sign-in form. */
export function needsOwnEndpoint(access) {
  return !!access && !access.accountService;
}

/** The smallest byok.toml that works; shown to the user as an example. */
export const BYOK_EXAMPLE = [
  'base_url = "https://api.example.com/v1"',
  'api_key = "your-key"',
  'chat_model = "model-name"'
].join('\n');

/**
 * Asks the host; null when it cannot answer (the page keeps the sign-in form).
 * With `probe` the host also sends the user's own endpoint one small request,
 * so that "Check again" says whether the model answers, not only whether
 * byok.toml reads.
 */
export async function readModelAccess({ call = invoke, log = console, probe = false } = {}) {
  try {
    return normaliseAccess(await call('model_access', probe ? { probe: true } : {}));
  } catch (e) {
    log.warn('model_access failed', e);
    return null;
  }
}
