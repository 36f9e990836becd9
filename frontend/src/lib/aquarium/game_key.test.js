import { describe, it, expect } from 'vitest';
import { createGameKey } from './game_key.js';

function host(enabled, { failGet = false } = {}) {
  const h = { enabled, calls: [] };
  h.call = async (cmd, args) => {
    h.calls.push(cmd === 'set_tarnwick_modifier_enabled' ? `set ${args.enabled}` : 'get');
    await new Promise((r) => setTimeout(r, 1));
    if (cmd === 'get_tarnwick_modifier_enabled') {
      if (failGet) throw new Error('no keys');
      return h.enabled;
    }
    h.enabled = args.enabled;
    return null;
  };
  return h;
}

describe('the modifier key while the game is open', () => {
  it.each([true, false])('is off while the game is open and as it was (%s) after it closed, over repeated openings', async (start) => {
    const h = host(start);
    const key = createGameKey(h.call);
    key.take();
    // Opened again while open: the key is not read again (it would read "off").
    key.take();
    await key.take();
    expect(h.enabled).toBe(false);
    // A close right after the opening waits for it.
    key.giveBack();
    await key.giveBack();
    expect(h.enabled).toBe(start);
    await key.take();
    await key.giveBack();
    expect(h.enabled).toBe(start);
    expect(h.calls).toEqual(['get', 'set false', `set ${start}`, 'get', 'set false', `set ${start}`]);
  });

  it('counts the key as on when its state cannot be read', async () => {
    const h = host(false, { failGet: true });
    const key = createGameKey(h.call);
    key.take();
    await key.giveBack();
    expect(h.calls).toEqual(['get', 'set false', 'set true']);
  });
});
