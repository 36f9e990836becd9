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

  it('a check asks the host to send the endpoint a request; an ordinary read does not', async () => {
    const asked = [];
    const call = (name, args) => {
      asked.push([name, args]);
      return Promise.resolve({ usable: false, route: 'endpoint_unreachable', account_service: false,
                               reason: 'Tarnwick could not reach the model endpoint' });
    };
    const checked = await readModelAccess({ call, probe: true });
    await readModelAccess({ call });
    expect(asked).toEqual([['model_access', { probe: true }], ['model_access', {}]]);
    expect(checked.usable).toBe(false);
    expect(checked.route).toBe('endpoint_unreachable');
    expect(checked.reason).toMatch(/could not reach/);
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
