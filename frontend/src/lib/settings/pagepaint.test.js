import { describe, it, expect, beforeEach, vi } from 'vitest';

// A host bridge whose answers the test releases by hand, and a frame clock
// the test steps.
function setUp() {
  const held = [];
  globalThis.window = {
    __TARNWICK__: { label: 'settings' },
    addEventListener: () => {},
    webkit: { messageHandlers: { tarnwick: { postMessage: (text) => held.push(JSON.parse(text)) } } }
  };
  let frames = [];
  let t = 0;
  const clock = {
    frame: (cb) => frames.push(cb),
    now: () => t,
    // Runs one frame `ms` after the last.
    step(ms = 16) {
      t += ms;
      const due = frames;
      frames = [];
      due.forEach((cb) => cb());
    }
  };
  const answer = (cmd) => {
    const i = held.findIndex((m) => m.cmd === cmd);
    const [m] = held.splice(i, 1);
    window.__TARNWICK__.resolve(m.id, true, null);
  };
  return { clock, answer };
}

async function modules() {
  vi.resetModules();
  const host = await import('../host.js');
  host.install();
  return { host, paint: await import('./pagepaint.js') };
}

describe('timePagePaint', () => {
  let env;
  beforeEach(() => (env = setUp()));

  it('reports the frame after the page is shown and every command it sent since the request is answered', async () => {
    const { host, paint } = await modules();
    host.invoke('older_request'); // made before the request: not waited for
    let shown = false;
    const reports = [];
    paint.timePagePaint('wiki', { shown: () => shown, report: (...r) => reports.push(r), ...env.clock });
    host.invoke('memory_wiki_list');
    env.clock.step();
    shown = true;
    env.clock.step();
    env.clock.step();
    expect(reports).toEqual([]);
    env.answer('memory_wiki_list');
    await Promise.resolve();
    env.clock.step(); // settles here: this frame draws the answered page
    expect(reports).toEqual([]);
    env.clock.step();
    expect(reports).toEqual([['wiki', 80, 64]]);
    env.clock.step();
    expect(reports.length).toBe(1);
  });

  it('does not wait for usage events and log lines, which no page draws', async () => {
    const { host, paint } = await modules();
    const reports = [];
    paint.timePagePaint('home', { shown: () => true, report: (...r) => reports.push(r), ...env.clock });
    host.invoke('analytics_send', { event: 'task_card_shown' });
    host.invoke('frontend_log', { message: 'shown' });
    host.invoke('loops_list');
    env.clock.step();
    env.clock.step();
    expect(reports).toEqual([]);
    env.answer('loops_list');
    await Promise.resolve();
    env.clock.step();
    env.clock.step();
    expect(reports).toEqual([['home', 64, 48]]);
  });

  it('reports nothing once stopped, and null when the page never settles', async () => {
    const { host, paint } = await modules();
    const reports = [];
    const report = (id, ms) => reports.push([id, ms]);
    const stop = paint.timePagePaint('home', { shown: () => true, report, ...env.clock });
    stop();
    env.clock.step();
    env.clock.step();
    paint.timePagePaint('timeline', { shown: () => true, report, limitMs: 100, ...env.clock });
    host.invoke('memory_timeline');
    for (let i = 0; i < 10; i++) env.clock.step(20);
    expect(reports).toEqual([['timeline', null]]);
  });
});
