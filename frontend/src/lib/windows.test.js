import { describe, it, expect } from 'vitest';
import { WINDOW_ROUTES, isHelperWindow, routeForLabel, windowLabel } from './windows.js';

describe('window labels', () => {
  it('maps each of the thirteen window labels to its route and nothing else', () => {
    expect(Object.keys(WINDOW_ROUTES)).toHaveLength(13);
    for (const [label, route] of Object.entries(WINDOW_ROUTES)) expect(route).toBe(`/${label}`);
    expect(routeForLabel('settings')).toBe('/settings');
    expect(routeForLabel('companion-chat')).toBe('/companion-chat');
    expect(routeForLabel('caret-edit')).toBe('/caret-edit');
    for (const bad of ['caret-x', 'toString', '__proto__', '', null, undefined]) expect(routeForLabel(bad)).toBe(null);
  });

  it('reads the label the host injected', () => {
    globalThis.window = { __TARNWICK__: { label: 'onboarding' } };
    expect(windowLabel()).toBe('onboarding');
    globalThis.window = { __TARNWICK__: { label: 3 } };
    expect(windowLabel()).toBe(null);
    globalThis.window = {};
    expect(windowLabel()).toBe(null);
  });

  it('tells the helper overlays from the full windows', () => {
    for (const l of ['caret-0', 'caret-quib', 'caret-edit', 'onboarding-guide', 'position-overlay'])
      expect(isHelperWindow(l)).toBe(true);
    for (const l of ['settings', 'companion', 'companion-chat', 'aquarium', 'onboarding', 'login', 'caret', null])
      expect(isHelperWindow(l)).toBe(false);
  });
});
