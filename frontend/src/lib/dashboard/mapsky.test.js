import { describe, it, expect } from 'vitest';
import { nebulae, nebulaPlaces, skyKey, grainPixels, backgroundLayers } from './mapsky.js';
import { focusDepth, blurOf, coreStops, introShare } from './mapdraw.js';
import { FLAT_VIEW } from './mapgraph.js';

const graphOf = (types) => ({ nodes: types.map((type, i) => ({ i, type })), ringL: 300 });
const fixed = (v) => () => v;

describe('the sky under the memory map', () => {
  it('places a nebula for each of the five most frequent types, in their colours, within the ring', () => {
    const types = ['topic', 'person', 'person', 'tool', 'org', 'org', 'org', 'project', 'odd', 'person'];
    const g = graphOf(types);
    const nb = nebulae(g, fixed(0.5));
    expect(nb.map((n) => [n.type, n.color])).toEqual([
      ['person', '#ffb37a'], ['org', '#f27d9d'], ['topic', '#b08df7'], ['tool', '#6db4f2'], ['project', '#5fd4c4']
    ]);
    expect(nebulae(g)).toBe(nb);
    // Angle pi, 0.345 of the ring out, 1.3 of it in size; flat, the camera's zoom and pan apply.
    const [p] = nebulaPlaces(g, { k: 2, tx: 10, ty: 20 }, FLAT_VIEW, 2, 0, false);
    expect(p.x).toBeCloseTo(10 - 2 * 0.345 * 300, 6);
    expect(p.y).toBeCloseTo(20, 6);
    expect(p.r).toBeCloseTo(1.3 * 300 * 2 * 1.7, 6);
    // Animated, they sway.
    const [q] = nebulaPlaces(g, { k: 2, tx: 10, ty: 20 }, FLAT_VIEW, 2, 31416, true);
    expect(q.y).not.toBeCloseTo(20, 1);
  });

  it('is drawn again only when the camera, the view or the canvas changed by what shows in it', () => {
    const g = graphOf(['person']);
    const cam = { k: 1, tx: 0, ty: 0 };
    const key = skyKey(g, cam, FLAT_VIEW, 800, 600, 1);
    expect(skyKey(g, { ...cam }, { ...FLAT_VIEW }, 800, 600, 1)).toBe(key);
    // Moves too small to show in the nebulae wait for a larger one.
    for (const same of [
      skyKey(g, { ...cam, tx: 0.9, ty: -0.9 }, FLAT_VIEW, 800, 600, 1),
      skyKey(g, { ...cam, k: 1.004 }, FLAT_VIEW, 800, 600, 1),
      skyKey(g, cam, { ...FLAT_VIEW, yaw: 0.002 }, 800, 600, 1)
    ])
      expect(same).toBe(key);
    for (const other of [
      skyKey(g, { ...cam, tx: 5 }, FLAT_VIEW, 800, 600, 1),
      skyKey(g, { ...cam, ty: -1.1 }, FLAT_VIEW, 800, 600, 1),
      skyKey(g, { ...cam, k: 1.006 }, FLAT_VIEW, 800, 600, 1),
      skyKey(g, cam, { ...FLAT_VIEW, yaw: 0.003 }, 800, 600, 1),
      skyKey(g, { ...cam, k: 1.5 }, FLAT_VIEW, 800, 600, 1),
      skyKey(g, cam, { ...FLAT_VIEW, b: 0.5 }, 800, 600, 1),
      skyKey(g, cam, FLAT_VIEW, 801, 600, 1),
      skyKey({ ...g, ringL: 320 }, cam, FLAT_VIEW, 800, 600, 1)
    ])
      expect(other).not.toBe(key);
  });

  it('has grain of four channel levels at alpha 3', () => {
    const px = grainPixels();
    expect(px.length).toBe(192 * 192 * 4);
    const levels = new Set();
    const alphas = new Set();
    for (let i = 0; i < px.length; i += 4) {
      levels.add(px[i]).add(px[i + 1]).add(px[i + 2]);
      alphas.add(px[i + 3]);
    }
    expect([[...levels].sort((a, b) => a - b), [...alphas]]).toEqual([[0, 85, 170, 255], [3]]);
  });
});

describe('depth of field in 3D', () => {
  it('grows with the turn into 3D, the zoom and a selected focus, and blurs by depth up to 6', () => {
    const cases = [
      [[0, 2, true], 0],
      [[1, 1, false], 0.4],
      [[1, 2.75, false], 0.9],
      [[0.5, 5, true], 0.5 * (0.4 + 0.5 + 0.8)]
    ];
    expect(cases.map(([a]) => focusDepth(...a))).toEqual(cases.map(([, v]) => expect.closeTo(v, 9)));
    expect([blurOf(1, 1, 1), blurOf(1.16, 1, 1), blurOf(0.84, 1, 0.5), blurOf(3, 1, 1)]).toEqual([0, expect.closeTo(1, 9), expect.closeTo(0.5, 9), 6]);
  });

  it('shades a sharp core as a lit sphere and a blurred one as a soft disc', () => {
    expect(coreStops('#ff0000')).toEqual([[0, 'rgba(255,140,140,1)'], [0.55, 'rgba(255,0,0,1)'], [1, 'rgba(191,0,0,1)']]);
    expect(coreStops('#ff0000', 6)).toEqual([[0, 'rgba(255,56,56,1)'], [expect.closeTo(0.08, 9), 'rgba(255,0,0,1)'], [1, 'rgba(255,0,0,0)']]);
  });
});

describe('the map coming in', () => {
  it('brings its pages in one after another over the intro, the first ones first, all by its end', () => {
    const cases = [
      [0, 0, 10, 0],
      [0.5, 0, 10, 0.7],
      [0.5, 9, 10, expect.closeTo(0.34, 9)],
      [1, 9, 10, 1],
      [1, 0, 1, 1]
    ];
    expect(cases.map(([m, i, n]) => introShare(m, i, n))).toEqual(cases.map((c) => c[3]));
  });

  it('paints the background of the GPU shader: a vignette 60 % of the way to its rim colour at the rim, a warm light gone by 0.7', () => {
    const round = (l) => ({ ...l, cx: Math.round(l.cx), cy: Math.round(l.cy), rx: Math.round(l.rx), ry: Math.round(l.ry) });
    const [vignette, warm] = backgroundLayers(1000, 800).map(round);
    expect(vignette).toEqual({
      cx: 500, cy: 360, rx: 1300, ry: 880,
      stops: [[0, 'rgb(10,11,17)'], [0.55, 'rgb(10,11,17)'], [1, 'rgb(5.2,6.2,11.6)']]
    });
    expect(warm).toEqual({
      cx: 500, cy: 240, rx: 900, ry: 560,
      stops: [[0, 'rgba(232,113,42,0.09)'], [0.7, 'rgba(232,113,42,0)'], [1, 'rgba(232,113,42,0)']]
    });
  });
});
