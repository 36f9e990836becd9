import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';

// A window whose event listeners can be fired by hand and whose host bridge
// answers `bug_report_send` and `frontend_log` as the test says.
function freshWindow({ sendFails = false } = {}) {
  const listeners = {};
  const posted = [];
  globalThis.window = {
    __TARNWICK__: { label: 'settings' },
    location: { pathname: '/settings' },
    navigator: { language: 'en-GB' },
    screen: { width: 1920, height: 1080 },
    devicePixelRatio: 2,
    innerWidth: 900,
    innerHeight: 700,
    addEventListener: (name, cb) => (listeners[name] ??= []).push(cb),
    webkit: {
      messageHandlers: {
        tarnwick: {
          postMessage: (text) => {
            const msg = JSON.parse(text);
            posted.push(msg);
            queueMicrotask(() => {
              const fail = msg.cmd === 'bug_report_send' && sendFails;
              window.__TARNWICK__.resolve(msg.id, !fail, fail ? 'no network' : msg.cmd === 'bug_report_send' ? { sent: true } : null);
            });
          }
        }
      }
    }
  };
  const fire = (name, event) => (listeners[name] ?? []).forEach((cb) => cb(event));
  return { posted, fire };
}

async function load() {
  vi.resetModules();
  const host = await import('./host.js');
  host.install();
  return import('./bug_report.js');
}

describe('error ring', () => {
  let realError;
  beforeEach(() => {
    realError = console.error;
    console.error = () => {};
  });
  afterEach(() => {
    console.error = realError;
  });

  it('keeps the last 40 problems of the window, oldest first, and installs once', async () => {
    const { fire } = freshWindow();
    const br = await load();
    br.installErrorRing();
    br.installErrorRing();
    for (let i = 0; i < 45; i++) console.error('problem', i);
    let ring = br.errorRingSnapshot();
    expect(ring.length).toBe(40);
    expect(ring[0].message).toBe('problem 5');
    expect(ring[39].message).toBe('problem 44');
    expect(ring.every((e) => e.kind === 'console')).toBe(true);

    const err = new TypeError('x is undefined');
    fire('error', { message: 'Uncaught TypeError: x is undefined', error: err, filename: 'app.js', lineno: 3, colno: 14 });
    fire('unhandledrejection', { reason: new Error('daemon gone') });
    fire('unhandledrejection', { reason: { code: 7 } });
    ring = br.errorRingSnapshot();
    const [e, r1, r2] = ring.slice(-3);
    expect(e).toMatchObject({ kind: 'error', message: 'Uncaught TypeError: x is undefined', source: 'app.js:3:14' });
    expect(e.stack).toContain('x is undefined');
    expect(r1).toMatchObject({ kind: 'unhandledrejection', message: 'Error: daemon gone' });
    expect(r1.stack).toBeTruthy();
    expect(r2).toEqual({ ts: r2.ts, kind: 'unhandledrejection', message: '{"code":7}' });
    // The snapshot is a copy.
    ring[0].message = 'changed';
    expect(br.errorRingSnapshot()[0].message).not.toBe('changed');
  });

  it('cuts long values with a mark of what was left out', async () => {
    freshWindow();
    const br = await load();
    br.installErrorRing();
    console.error('a'.repeat(1000));
    expect(br.errorRingSnapshot().at(-1).message).toBe('a'.repeat(500) + '…[500 chars elided]');
    expect(br.limitText('b'.repeat(2001))).toBe('b'.repeat(2000) + '…[1 chars elided]');
    const circular = {};
    circular.self = circular;
    expect(br.limitText(circular)).toBe('[object Object]');
    expect(br.limitText(undefined)).toBe('undefined');
  });
});

describe('reports', () => {
  it('sends the page context and answers a failed send without throwing', async () => {
    const { posted } = freshWindow({ sendFails: true });
    const br = await load();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const result = await br.sendBugReport('r-1', 'it broke', 'help_page', { extra_field: 1, route: '/x' });
    warn.mockRestore();
    expect(result).toEqual({
      report_id: 'r-1',
      sent: false,
      error: 'no network',
      saved_path: null,
      bytes: 0,
      messages: 0,
      expected_messages: 0,
      ticket_id: null
    });
    const send = posted.find((m) => m.cmd === 'bug_report_send');
    expect(send.args).toMatchObject({ reportId: 'r-1', description: 'it broke', source: 'help_page' });
    expect(send.args.context).toMatchObject({
      surface: 'help_page',
      route: '/x', // the caller's fields win
      language: 'en-GB',
      screen: { width: 1920, height: 1080, dpr: 2, inner_width: 900, inner_height: 700 },
      extra_field: 1
    });
    expect(Array.isArray(send.args.context.console_errors)).toBe(true);
    // The request and the failure both reach the program's log.
    const logs = posted.filter((m) => m.cmd === 'frontend_log').map((m) => m.args);
    expect(logs).toEqual([
      { level: 'info', scope: 'bug-report', message: 'send requested from help_page' },
      { level: 'error', scope: 'bug-report', message: 'invoke failed (help_page): no network' }
    ]);
  });

  it('records the outcome of a send that went out, with whether it arrived whole', async () => {
    const events = [];
    vi.doMock('./analytics.js', () => ({
      windowAnalytics: () => ({ captureEvent: (name, props) => events.push({ name, props }) })
    }));
    const rows = [
      [{ sent: true, bytes: 2048, messages: 3, expected_messages: 5 }, '  ', { complete: false, has_description: false }],
      [{ sent: true, bytes: 10, messages: 2, expected_messages: 2 }, 'it froze', { complete: true, has_description: true }]
    ];
    for (const [answer, description, want] of rows) {
      events.length = 0;
      const { posted } = freshWindow();
      const br = await load();
      window.webkit.messageHandlers.tarnwick.postMessage = (text) => {
        const msg = JSON.parse(text);
        posted.push(msg);
        queueMicrotask(() => window.__TARNWICK__.resolve(msg.id, true, msg.cmd === 'bug_report_send' ? answer : null));
      };
      const result = await br.sendBugReport(null, description, 'settings');
      expect(result).toEqual(answer);
      expect(events).toEqual([
        {
          name: 'bug_report_result',
          props: {
            source: 'settings',
            sent: true,
            bytes: answer.bytes,
            messages: answer.messages,
            expected_messages: answer.expected_messages,
            ...want
          }
        }
      ]);
    }
    vi.doUnmock('./analytics.js');
  });

  it('log lines are cut at 4,000 characters', async () => {
    const { posted } = freshWindow();
    const br = await load();
    await br.frontendLog('warn', 'pages', 'x'.repeat(4001));
    expect(posted[0].args.message).toBe('x'.repeat(4000) + '…');
  });

  it('formats byte counts', async () => {
    freshWindow();
    const br = await load();
    const rows = [
      [0, '0 B'],
      [1023, '1023 B'],
      [1024, '1 KB'],
      [1535, '1 KB'],
      [1048575, '1024 KB'],
      [1048576, '1.0 MB'],
      [5 * 1048576 + 104858, '5.1 MB']
    ];
    for (const [n, want] of rows) expect(br.formatBytes(n)).toBe(want);
  });
});
