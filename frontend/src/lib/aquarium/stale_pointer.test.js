import { describe, it, expect } from 'vitest';
import { createStalePointer } from './stale_pointer.js';

const at = (x, y) => ({ clientX: x, clientY: y });

describe('an entry where the pointer was last seen', () => {
  it('counts until the pointer went away, then only once it moved', () => {
    const p = createStalePointer();
    p.seen(at(10, 20));
    expect(p.staleEntry(at(10, 20))).toBe(false);
    p.gone();
    expect([p.staleEntry(at(10, 20)), p.staleEntry(at(11, 20)), p.staleEntry(undefined)]).toEqual([true, false, false]);
    // Seen again where it was, it is still stale; a move elsewhere ends that.
    p.seen(at(10, 20));
    expect(p.staleEntry(at(10, 20))).toBe(true);
    p.seen(at(12, 30));
    expect(p.staleEntry(at(12, 30))).toBe(false);
  });

  it('a pointer never seen makes no entry stale', () => {
    const p = createStalePointer();
    p.gone();
    expect(p.staleEntry(at(0, 0))).toBe(false);
  });
});
