import { describe, it, expect } from 'vitest';
import { normaliseAccess, needsOwnEndpoint, readModelAccess } from './model_access.js';

describe('model access', () => {
  it.each([
    ['own endpoint panel', { usable: false, account_service: false, reason: 'needs' }, false, true],
    ['own endpoint in use', { usable: true, account_service: false, endpoint: 'https://m/v1' }, true, true],
    ['account service: sign-in form', { usable: false, account_service: true }, false, false],
    // Anything the page cannot read keeps the sign-in form.
    ['garbage', 'nonsense', false, false],
    ['missing member', { usable: true }, true, false]
  ])('%s', (_name, raw, usable, ownPanel) => {
    const a = normaliseAccess(raw);
    expect(a.usable).toBe(usable);
    expect(needsOwnEndpoint(a)).toBe(ownPanel);
    expect(a.byokPath).toMatch(/byok\.toml$/);
  });

  it('a failed ask keeps the sign-in form and says why in the log', async () => {
    const warned = [];
    const a = await readModelAccess({
      call: () => Promise.reject(new Error('gone')),
      log: { warn: (m) => warned.push(m) }
    });
    expect(a).toBeNull();
    expect(needsOwnEndpoint(a)).toBe(false);
    expect(warned).toEqual(['model_access failed']);
  });
});
