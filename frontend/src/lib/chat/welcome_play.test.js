import { describe, it, expect } from 'vitest';
import { createWelcomePlay } from './welcome_play.js';

function harness() {
  const h = { current: null, sending: false, shown: [], opened: [], timers: new Map(), next: 0 };
  h.play = createWelcomePlay({
    open: (t) => (h.opened.push(t.id), (h.current = t.id)),
    currentId: () => h.current,
    sending: () => h.sending,
    show: (list) => h.shown.push(list.join(' ')),
    later: (f, ms) => (h.timers.set(++h.next, [f, ms]), h.next),
    cancel: (id) => h.timers.delete(id)
  });
  // Runs the one timer armed, as its time came.
  h.tick = () => {
    expect(h.timers.size).toBe(1);
    const [id, [f, ms]] = [...h.timers][0];
    expect(ms).toBe(1200);
    h.timers.delete(id);
    f();
  };
  return h;
}
const welcome = { id: 'w', messages: ['One.', 'Two.', 'Three.'] };

describe('the onboarding welcome played beat by beat', () => {
  it('opens its thread with the first beat and adds one beat a time until the last', () => {
    const h = harness();
    h.play.start(welcome);
    expect([h.opened, h.shown]).toEqual([['w'], ['One.']]);
    h.tick();
    h.tick();
    expect(h.shown).toEqual(['One.', 'One. Two.', 'One. Two. Three.']);
    expect(h.timers.size).toBe(0);
    // Played whole, a stop shows nothing more.
    h.play.stop(true);
    expect(h.shown.length).toBe(3);
  });

  it('a single beat arms no timer', () => {
    const h = harness();
    h.play.start({ id: 'w', messages: ['Hi.'] });
    expect([h.shown, h.timers.size]).toEqual([['Hi.'], 0]);
  });

  it('stops once another thread is open, and shows the rest on a stop that asks, unless a reply is under way', () => {
    const cases = [
      { name: 'other thread', act: (h) => ((h.current = 'x'), h.tick()), shown: ['One.'] },
      { name: 'rest shown', act: (h) => h.play.stop(true), shown: ['One.', 'One. Two. Three.'] },
      { name: 'no rest', act: (h) => h.play.stop(false), shown: ['One.'] },
      { name: 'sending', act: (h) => ((h.sending = true), h.play.stop(true)), shown: ['One.'] },
      { name: 'played again', act: (h) => h.play.start(welcome), shown: ['One.', 'One.'] }
    ];
    for (const c of cases) {
      const h = harness();
      h.play.start(welcome);
      c.act(h);
      const armed = c.name === 'played again' ? 1 : 0;
      expect([c.name, h.shown, h.timers.size]).toEqual([c.name, c.shown, armed]);
    }
  });
});
