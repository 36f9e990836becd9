import { describe, it, expect } from 'vitest';
import { isYes, confettiPieces, reportMessages, FOLLOW_UP } from './workflow.js';

describe('the workflow package reveal', () => {
  it.each([
    ['yes', true],
    ['  Yes! ', true],
    ["Let's go.", true],
    ['reveal it?!', true],
    ['OK', true],
    ['yes please', false],
    ['no', false],
    ['', false]
  ])('%j says yes: %s', (text, want) => {
    expect(isYes(text)).toBe(want);
  });

  it('drops 52 pieces in eight colours, every third one round, spread over the width', () => {
    const p = confettiPieces();
    expect(p).toHaveLength(52);
    expect(p[0]).toEqual({ colour: '#FF8C42', left: 0, delay: 0, duration: 3.7, size: 5, shift: 0, round: true });
    expect(p[9].colour).toBe('#FFD700');
    expect(p[10]).toMatchObject({ size: 8, round: false });
    expect(p[51].left).toBeCloseTo((51 / 52) * 100 + Math.sin(2.3 * 51) * 8, 10);
    expect(p[51].delay).toBeCloseTo((51 / 52) * 2 + Math.abs(Math.sin(1.7 * 51)) * 0.4, 10);
  });

  it('shows the report as its beats, the first naming its source; the follow-up asks for a yes', () => {
    expect(reportMessages(' One. ||| |||Two.')).toEqual([
      { role: 'assistant', content: 'One.', source: 'work_patterns_analysis' },
      { role: 'assistant', content: 'Two.' }
    ]);
    expect(reportMessages('')).toEqual([]);
    expect(FOLLOW_UP.split('\n\n').every((p) => p.startsWith('**'))).toBe(true);
    expect(FOLLOW_UP).toContain('type **yes** to set those up now.');
  });
});
