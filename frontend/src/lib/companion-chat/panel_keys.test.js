import { describe, it, expect } from 'vitest';
import { composerKey, searchKey, windowKey } from './panel_keys.js';

const key = (k, more = {}) => ({ key: k, shiftKey: false, ctrlKey: false, metaKey: false, altKey: false, isComposing: false, repeat: false, defaultPrevented: false, ...more });
const closed = { inboxOpen: false, sidebarOpen: false, sending: false };

describe('a key in the composer', () => {
  it.each([
    ['Enter', {}, closed, 'send'],
    ['Enter', { shiftKey: true }, closed, null],
    ['Enter', { isComposing: true }, closed, null],
    ['Escape', { isComposing: true }, closed, null],
    ['Escape', {}, { inboxOpen: true, sidebarOpen: true, sending: true }, 'close-inbox'],
    ['Escape', {}, { inboxOpen: false, sidebarOpen: true, sending: true }, 'close-threads'],
    ['Escape', {}, { ...closed, sending: true }, 'stop'],
    ['Escape', {}, closed, 'peek'],
    ['a', {}, closed, null]
  ])('%s %j with %j does %s', (k, more, state, act) => {
    expect(composerKey(key(k, more), state)).toBe(act);
  });
});

describe('a key in the search field', () => {
  it.each([
    ['Escape', { query: 'lis', selected: 0, count: 3 }, { act: 'clear' }],
    ['Escape', { query: '', selected: 0, count: 0 }, { act: 'close' }],
    ['ArrowDown', { query: 'a', selected: 0, count: 3 }, { act: 'select', index: 1 }],
    ['ArrowDown', { query: 'a', selected: 2, count: 3 }, { act: 'select', index: 2 }],
    ['ArrowUp', { query: 'a', selected: 2, count: 3 }, { act: 'select', index: 1 }],
    ['ArrowUp', { query: 'a', selected: 0, count: 3 }, { act: 'select', index: 0 }],
    ['Enter', { query: 'a', selected: 1, count: 3 }, { act: 'open', index: 1 }],
    ['Enter', { query: 'a', selected: 0, count: 0 }, null],
    ['x', { query: 'a', selected: 0, count: 3 }, null]
  ])('%s with %j gives %j', (k, state, out) => {
    expect(searchKey(key(k), state)).toEqual(out);
  });
});

describe('a key anywhere in the window', () => {
  it.each([
    [key(',', { ctrlKey: true }), 'settings'],
    [key(',', { ctrlKey: true, repeat: true }), 'settings-held'],
    [key(',', { ctrlKey: true, shiftKey: true }), null],
    [key('k', { ctrlKey: true }), 'search'],
    [key('f', { metaKey: true }), 'search'],
    [key('k'), null],
    [key('Escape'), 'escape'],
    [key('Escape', { defaultPrevented: true }), null]
  ])('%j does %s', (e, act) => {
    expect(windowKey(e)).toBe(act);
  });
});
