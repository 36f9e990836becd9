import { describe, it, expect } from 'vitest';
import {
  PAGE_IDS, GROUPS, pageTitle, pageTagline, hasHero, parseRequest,
  guardNavigate, guardReport, guardDiscard, guardKeep, CLEAN_GUARD
} from './pages.js';

describe('dashboard pages', () => {
  it('lists the twenty-two pages in sidebar order, the developer group last', () => {
    expect(PAGE_IDS).toHaveLength(22);
    expect(PAGE_IDS.slice(0, 3)).toEqual(['home', 'timeline', 'aquarium']);
    expect(GROUPS.at(-1)).toMatchObject({ title: 'Developer', pages: ['debug'], developer: true });
  });

  it.each([
    ['home', 'Home'], ['timeline', 'Timeline'], ['exclusions', 'Ignore list'], ['privacy', 'Privacy'],
    ['releasenotes', "What's new"], ['mcp', 'MCP'], ['identity', 'About you'], ['debug', 'Debug'], ['zzz', 'Zzz']
  ])('title of %s is %s', (id, title) => expect(pageTitle(id)).toBe(title));

  it('taglines and headers', () => {
    expect(pageTagline('privacy')).toBe('Your memory stays on your device.');
    expect(pageTagline('exclusions')).toBe('Apps and websites Tarnwick never captures.');
    expect(pageTagline('editmode')).toBe('Refine any draft with typed or spoken instructions.');
    expect(pageTagline('aquarium', { dropActive: true })).toMatch(/^The drop/);
    expect(pageTagline('aquarium')).toMatch(/^The chat panel that waits at the edge/);
    expect([hasHero('home'), hasHero('memorymap'), hasHero('privacy')]).toEqual([false, false, true]);
  });

  it.each([
    ['', null],
    [null, null],
    ['nosuchpage', null],
    ['privacy', { page: 'privacy' }],
    ['exclusions/extra', { page: 'exclusions' }],
    ['tutorials/voice-tutorial', { page: 'dictation', video: 'voice-tutorial' }],
    ['tutorials/aquarium-tutorial', { page: 'aquarium', video: 'aquarium-tutorial' }],
    ['tutorials/unknown', { page: 'tutorials' }],
    ['timeline/2026-13-40', { page: 'timeline', day: '2026-13-40' }],
    ['timeline/abcd-ef-gh', { page: 'timeline' }],
    ['timeline/2026-01-5', { page: 'timeline' }],
    ['debug', { page: 'debug' }]
  ])('request %j navigates as %j', (req, want) => expect(parseRequest(req)).toEqual(want));

  it('the editor guard holds a dirty editor, then discards or keeps', () => {
    let g = guardReport(CLEAN_GUARD, { dirty: true, busy: false });
    let r = guardNavigate(g, 'wiki', 'privacy');
    expect(r.go).toBe(null);
    expect(r.guard.pending).toBe('privacy');
    // Same page: no guard.
    expect(guardNavigate(g, 'wiki', 'wiki').go).toBe('wiki');
    // Busy saving: discard does nothing.
    const busy = guardReport(r.guard, { dirty: true, busy: true });
    expect(busy.pending).toBe('privacy');
    expect(guardDiscard(busy).go).toBe(null);
    // Discard lands on the pending page with a clean guard.
    const d = guardDiscard(r.guard);
    expect(d).toEqual({ guard: CLEAN_GUARD, go: 'privacy' });
    // Keep editing clears the pending page only.
    expect(guardKeep(r.guard)).toEqual({ dirty: true, busy: false, pending: null });
    // The editor turning clean drops the pending page.
    expect(guardReport(r.guard, { dirty: false, busy: false }).pending).toBe(null);
    // A clean guard never holds.
    expect(guardNavigate(CLEAN_GUARD, 'wiki', 'home').go).toBe('home');
  });
});
