import { describe, it, expect } from 'vitest';
import { currentStep, dashboardGlows } from './dashboard_tour.js';

describe('the Dashboard button and the day\u2019s feature', () => {
  it('reads the current step and glows only before its time and until it is followed', () => {
    const step = currentStep({ current: { id: 7, glow_until: 100 } });
    expect(step).toEqual({ id: '7', until: 100000 });
    const cases = [
      [step, 99999, null, true],
      [step, 100000, null, false],
      [step, 5000, '6', true],
      [step, 5000, '7', false],
      [null, 5000, null, false]
    ];
    expect(cases.map(([s, now, acked]) => dashboardGlows(s, now, acked))).toEqual(cases.map((c) => c[3]));
    for (const bad of [null, {}, { current: null }, { current: { id: 'x' } }, { current: { glow_until: 5 } }, 'text'])
      expect(currentStep(bad)).toBe(null);
  });
});
