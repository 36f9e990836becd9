import { describe, it, expect, vi } from 'vitest';

describe('theme tracker', () => {
  it('follows the colour-scheme query, notifies subscribers, installs once and uninstalls', async () => {
    let handler = null;
    const mq = {
      matches: true,
      addEventListener: (_t, h) => (handler = h),
      removeEventListener: (_t, h) => {
        if (handler === h) handler = null;
      }
    };
    const attrs = {};
    globalThis.window = { matchMedia: () => mq };
    globalThis.document = { documentElement: { setAttribute: (k, v) => (attrs[k] = v) } };
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.resetModules();
    const theme = await import('./theme.js');

    const seen = [];
    const unsubscribe = theme.subscribe((s) => seen.push(s.effective));
    expect(seen).toEqual(['dark']);
    const uninstall = theme.install();
    expect(theme.install()).toBe(uninstall);
    expect(attrs['data-theme']).toBe('dark');

    handler({ matches: false });
    expect(attrs['data-theme']).toBe('light');
    handler({ matches: false }); // no change, no notice
    expect(seen).toEqual(['dark', 'light']);

    unsubscribe();
    handler({ matches: true });
    expect(seen).toEqual(['dark', 'light']);
    expect(attrs['data-theme']).toBe('dark');

    theme.setTheme('light');
    expect(attrs['data-theme']).toBe('light');
    uninstall();
    expect(handler).toBe(null);
    vi.restoreAllMocks();
  });

  it("follows the shell's window theme notice too, and skips a source that cannot be attached", async () => {
    const mq = { matches: false, addEventListener: () => {}, removeEventListener: () => {} };
    const attrs = {};
    globalThis.window = { matchMedia: () => mq };
    globalThis.document = { documentElement: { setAttribute: (k, v) => (attrs[k] = v) } };
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const warned = vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.resetModules();
    const theme = await import('./theme.js');
    const heard = new Map();
    const bridge = (name, cb) => {
      heard.set(name, cb);
      return () => heard.delete(name);
    };
    const seen = [];
    theme.subscribe((s) => seen.push(s.system));
    const uninstall = theme.install({ bridge });
    expect([...heard.keys()]).toEqual(['tarnwick:window-theme']);
    heard.get('tarnwick:window-theme')({ payload: 'dark' });
    expect(attrs['data-theme']).toBe('dark');
    heard.get('tarnwick:window-theme')({ payload: 'anything else' });
    expect(attrs['data-theme']).toBe('light');
    expect(seen).toEqual(['light', 'dark', 'light']);
    uninstall();
    expect(heard.size).toBe(0);

    // A bridge that refuses: the query still works, with a warning.
    vi.resetModules();
    const again = await import('./theme.js');
    again.install({ bridge: () => { throw new Error('no shell'); } });
    expect(warned).toHaveBeenCalled();
    vi.restoreAllMocks();
  });
});
