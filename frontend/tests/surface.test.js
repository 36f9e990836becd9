import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { haveChromium, CHROMIUM, startBrowser, openPage, holdClock, calls } from './browser.js';

if (!haveChromium) console.warn(`surface page tests skipped: ${CHROMIUM} is not installed (scripts/setup installs it)`);

// A see-through window: the program gives its page a clear surface when
// asked, which the page sees as a resize (here one the page's clock runs).
function seeThrough() {
  window.__handlers.edit_tank_ready = () => null;
  window.__asked = [];
  window.webkit.messageHandlers.tarnwickSurface = {
    postMessage: () => {
      window.__asked.push(Date.now());
      setTimeout(() => window.dispatchEvent(new Event('resize')), 20);
    }
  };
}

describe.skipIf(!haveChromium)('a see-through page', () => {
  /** @type {Awaited<ReturnType<typeof startBrowser>>} */
  let b;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it('asks for a clear surface once it is still after something went, not while it moves, and not for the resize that brings it', async () => {
    const { page, problems } = await openPage(b, '/caret-tank', { label: 'caret-edit-tank', clock: true, more: seeThrough });
    await expect.poll(async () => (await calls(page, 'edit_tank_ready')).length).toBe(1);
    await holdClock(page);
    const asked = () => page.evaluate(() => window.__asked.length);
    // Whatever the page did while loading is behind it.
    await page.clock.runFor(3000);
    const start = await asked();

    // Added, nothing can stay behind: nothing is asked.
    await page.evaluate(() => {
      const box = document.createElement('div');
      box.id = 'box';
      box.style.cssText = 'position:fixed;left:10px;top:10px;width:20px;height:20px;background:red';
      document.body.append(box);
    });
    await page.clock.runFor(1000);
    expect(await asked()).toBe(start);

    // Moved for a while: asked once, 150 ms after its last move.
    await page.evaluate(() => {
      let n = 0;
      const box = document.getElementById('box');
      const step = setInterval(() => {
        box.style.left = `${10 + ++n}px`;
        if (n === 12) {
          clearInterval(step);
          window.__lastMove = Date.now();
        }
      }, 50);
    });
    await page.clock.runFor(600);
    const lastMove = await page.evaluate(() => window.__lastMove);
    expect(lastMove).toEqual(expect.any(Number));
    expect(await asked()).toBe(start);
    await page.clock.runFor(149 - ((await page.evaluate(() => Date.now())) - lastMove));
    expect(await asked()).toBe(start);
    await page.clock.runFor(1);
    expect(await asked()).toBe(start + 1);
    expect((await page.evaluate(() => window.__asked.at(-1))) - lastMove).toBe(150);

    // The resize the new surface brings, and the page's answer to it, ask nothing more.
    await page.evaluate(() =>
      addEventListener('resize', () => {
        const box = document.getElementById('box');
        if (box) box.style.top = '12px';
      })
    );
    await page.clock.runFor(2000);
    expect(await asked()).toBe(start + 1);

    // Removed while an animation plays: asked once it has ended (a spinner
    // that never ends does not hold it back).
    await page.evaluate(() => {
      const spinner = document.createElement('div');
      document.body.append(spinner);
      spinner.animate([{ opacity: 0 }, { opacity: 1 }], { duration: 400, iterations: Infinity });
      const slide = document.createElement('div');
      document.body.append(slide);
      window.__slide = slide.animate([{ translate: '0 0' }, { translate: '40px 0' }], { duration: 60000 });
      document.getElementById('box').remove();
    });
    await page.clock.runFor(1000);
    expect(await asked()).toBe(start + 1);
    await page.evaluate(() => window.__slide.finish());
    await page.clock.runFor(150);
    expect(await asked()).toBe(start + 2);

    expect(problems).toEqual([]);
    await page.close();
  });
});
