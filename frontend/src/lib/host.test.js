import { describe, it, expect, beforeEach, vi } from 'vitest';

// A fresh window with a host bridge that records what the page posts.
function freshWindow(extra = {}) {
  const posted = [];
  globalThis.window = {
    __TARNWICK__: { label: 'settings', ...extra },
    addEventListener: () => {},
    webkit: { messageHandlers: { tarnwick: { postMessage: (text) => posted.push(JSON.parse(text)) } } }
  };
  return posted;
}

async function loadHost() {
  vi.resetModules();
  return import('./host.js');
}

describe('host bridge', () => {
  let posted;
  beforeEach(() => {
    posted = freshWindow({ extra: 42 });
  });

  it('keeps what the host put on __TARNWICK__ and answers requests by id, in any order', async () => {
    const host = await loadHost();
    host.install();
    expect(window.__TARNWICK__.label).toBe('settings');
    expect(window.__TARNWICK__.extra).toBe(42);

    const a = host.invoke('capture_pause', { durationS: 1800 });
    const b = host.invoke('capture_status');
    expect(posted).toEqual([
      { id: posted[0].id, cmd: 'capture_pause', args: { durationS: 1800 } },
      { id: posted[1].id, cmd: 'capture_status', args: {} }
    ]);
    expect(posted[0].id).not.toBe(posted[1].id);

    window.__TARNWICK__.resolve(posted[1].id, false, 'daemon 503: booting');
    window.__TARNWICK__.resolve(posted[0].id, true, { paused: true });
    await expect(a).resolves.toEqual({ paused: true });
    await expect(b).rejects.toBe('daemon 503: booting');
    // A second answer for the same id, or one for an unknown id, changes nothing.
    expect(window.__TARNWICK__.resolve(posted[0].id, true, 1)).toBe(false);
    expect(window.__TARNWICK__.resolve(999, true, 1)).toBe(false);
  });

  it('rejects at once when there is no host bridge, and when posting throws', async () => {
    const host = await loadHost();
    delete window.webkit;
    await expect(host.invoke('quit_app')).rejects.toThrow(/no host bridge/);
    window.webkit = { messageHandlers: { tarnwick: { postMessage: () => { throw new Error('gone'); } } } };
    await expect(host.invoke('quit_app')).rejects.toThrow('gone');
  });

  it('delivers events to every listener until it unlistens; a failing listener does not stop the others', async () => {
    const host = await loadHost();
    const got = [];
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const off1 = host.listen('tarnwick:open-settings', (e) => got.push(['one', e]));
    host.listen('tarnwick:open-settings', () => { throw new Error('bad'); });
    host.listen('tarnwick:open-settings', (e) => got.push(['three', e.payload]));
    window.__TARNWICK__.emit('tarnwick:open-settings', { page: 'privacy' });
    off1();
    window.__TARNWICK__.emit('tarnwick:open-settings', { page: 'exclusions' });
    window.__TARNWICK__.emit('tarnwick:dashboard-hidden');
    expect(got).toEqual([
      ['one', { event: 'tarnwick:open-settings', payload: { page: 'privacy' } }],
      ['three', { page: 'privacy' }],
      ['three', { page: 'exclusions' }]
    ]);
    expect(spy).toHaveBeenCalledTimes(2);
    spy.mockRestore();
  });

  it('tells the host once per event when the window starts and stops listening to it', async () => {
    const host = await loadHost();
    const a = host.listen('tarnwick:message', () => {});
    const b = host.listen('tarnwick:message', () => {});
    const c = host.listen('health-status', () => {});
    a();
    a(); // a second call of the same stop changes nothing
    b();
    c();
    const d = host.listen('tarnwick:message', () => {});
    expect(posted.map((m) => [m.cmd, m.args.event])).toEqual([
      ['plugin:event|listen', 'tarnwick:message'],
      ['plugin:event|listen', 'health-status'],
      ['plugin:event|unlisten', 'tarnwick:message'],
      ['plugin:event|unlisten', 'health-status'],
      ['plugin:event|listen', 'tarnwick:message']
    ]);
    d();
  });

  it('installing twice keeps pending requests and listeners', async () => {
    const host = await loadHost();
    const p = host.invoke('capture_status');
    const host2 = await loadHost(); // a second copy of the module in the same window
    host2.install();
    window.__TARNWICK__.resolve(posted[0].id, true, 'ok');
    await expect(p).resolves.toBe('ok');
  });

  it('page events go to the host as emit commands', async () => {
    const host = await loadHost();
    host.emit('tarnwick:aquarium-text-size', 120);
    host.emitTo('onboarding', 'tarnwick:onboarding-guide-ready', {});
    expect(posted.map((m) => [m.cmd, m.args])).toEqual([
      ['plugin:event|emit', { event: 'tarnwick:aquarium-text-size', payload: 120 }],
      ['plugin:event|emit_to', { target: 'onboarding', event: 'tarnwick:onboarding-guide-ready', payload: {} }]
    ]);
  });

  it('channels pass as "__CHANNEL__:<id>" and hand messages over in index order', async () => {
    const host = await loadHost();
    const got = [];
    const ch = new host.Channel((m) => got.push(m));
    host.invoke('chat_send', { threadId: 't', channel: ch });
    expect(posted[0].args.channel).toBe(`__CHANNEL__:${ch.id}`);
    const deliver = (m) => window.__TARNWICK__.channel(ch.id, m);
    deliver({ index: 2, message: 'c' });
    deliver({ end: 4 });
    deliver({ index: 0, message: 'a' });
    expect(got).toEqual(['a']);
    deliver({ index: 0, message: 'dup' }); // already delivered: dropped
    deliver({ index: 1, message: 'b' });
    expect(got).toEqual(['a', 'b', 'c']);
    deliver({ index: 3, message: 'd' });
    expect(got).toEqual(['a', 'b', 'c', 'd']);
    deliver({ index: 4, message: 'after end' }); // channel released
    expect(got).toEqual(['a', 'b', 'c', 'd']);
  });

  it('errorText reads host strings and Errors', async () => {
    const host = await loadHost();
    expect(host.errorText('daemon 500: boom')).toBe('daemon 500: boom');
    expect(host.errorText(new Error('x'))).toBe('x');
    expect(host.errorText(null)).toBe('');
    expect(host.errorText({ code: 1 })).toBe('');
  });
});
