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
});
