import { describe, it, expect } from 'vitest';
import { gripCorner, resizedSize, createResizeSender } from './panel_resize.js';

describe('panel resize grip', () => {
  it('sits opposite the docked side and turns a drag into the size its position grows by', () => {
    expect(
      ['top', 'left', 'right', 'bottom', 'bottom-left', 'bottom-right'].map((p) => [p, gripCorner(p), resizedSize(p, { width: 400, height: 500 }, 10, 6)])
    ).toEqual([
      ['top', 'bottom-right', { width: 420, height: 506 }],
      ['left', 'bottom-right', { width: 410, height: 512 }],
      ['right', 'bottom-left', { width: 390, height: 512 }],
      ['bottom', 'top-right', { width: 420, height: 494 }],
      ['bottom-left', 'top-right', { width: 410, height: 494 }],
      ['bottom-right', 'top-left', { width: 390, height: 494 }]
    ]);
  });

  it('while a request is in flight, ten moves make exactly one more request with the newest size, then the commit', async () => {
    const sent = [];
    let answer = null;
    const sender = createResizeSender((s) => {
      sent.push(s);
      return new Promise((r) => (answer = r));
    });
    const settle = () => new Promise((r) => setTimeout(r, 0));
    sender.move({ width: 401, height: 500 });
    await settle();
    for (let i = 2; i <= 11; i++) sender.move({ width: 400 + i, height: 500 });
    await settle();
    expect(sent).toEqual([{ width: 401, height: 500, commit: false }]);
    answer();
    await settle();
    expect(sent).toHaveLength(2);
    expect(sent[1]).toEqual({ width: 411, height: 500, commit: false });
    sender.commit({ width: 411, height: 500 });
    await settle();
    expect(sent).toHaveLength(2);
    answer();
    await settle();
    expect(sent[2]).toEqual({ width: 411, height: 500, commit: true });
    answer();
    await settle();
    expect(sent).toHaveLength(3);
  });
});
