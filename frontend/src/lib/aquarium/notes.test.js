import { describe, it, expect } from 'vitest';
import { noteFrom, readNotes, isWaiting, splitExpired, ctaOf, ctaStep, tagProps, NOTE_EXPIRY_MS } from './notes.js';

describe('notes', () => {
  it.each([
    [{ text: ' Standup soon ', source: 'meeting_prep' }, { text: 'Standup soon', source: 'meeting_prep', tier: 'urgent' }],
    [{ text: 'An invoice', source: 'agent' }, { source: 'agent', tier: 'daily' }],
    [{ text: 'A tip' }, { source: null, tier: 'tip' }],
    [{ text: 'Try this', source: 'feature_tip' }, { source: 'feature_tip', tier: 'tip' }],
    [{ text: 'Update', cta: { label: ' Install ', action: 'install_update' }, tags: { tour_day: 2 } }, { cta: { label: 'Install', action: 'install_update' }, tags: { tour_day: 2 } }],
    [{ text: 'Learn', cta: { label: 'Watch', tutorial: 'rewrite' } }, { cta: { label: 'Watch', tutorial: 'rewrite' } }]
  ])('a message %j becomes a note of its tier, with its button and tags', (payload, want) => {
    expect(noteFrom(payload, 1000)).toMatchObject({ ...want, receivedAt: 1000 });
  });

  it.each([[{ text: '   ' }], [{}], [null], ['text']])('a message without text (%j) is no note', (payload) => {
    expect(noteFrom(payload)).toBe(null);
  });

  it.each([
    [{ label: 'Go' }, null],
    [{ label: '  ', page: 'home' }, null],
    [{ label: 'Go', page: ' ' }, null],
    [{ label: 'Go', action: { install_update: null } }, { label: 'Go', action: { install_update: null } }],
    [{ label: 'Go', page: 'memory', tutorial: 'x' }, { label: 'Go', page: 'memory' }],
    ['Go', null]
  ])('a button %j reads as %j', (value, want) => {
    expect(ctaOf(value)).toEqual(want);
  });

  it('the button leads to its action, its tutorial, its page or home, each with its event', () => {
    expect(ctaStep({ label: 'x', action: 'install_update' })).toEqual({ event: 'aquarium_cta_action', props: { action: 'install_update' }, action: 'install_update' });
    expect(ctaStep({ label: 'x', tutorial: 'dictation' })).toEqual({ event: 'tutorial_cta_clicked', props: { slug: 'dictation' }, page: 'tutorials/dictation' });
    expect(ctaStep({ label: 'x', page: 'memory' })).toEqual({ event: 'nudge_cta_clicked', props: { target: 'dashboard', page: 'memory' }, page: 'memory' });
    expect(ctaStep(null).page).toBe('home');
    expect(tagProps({ tags: { feature_slug: 'a', tour_step: 0, other: 1, tour_day: null } })).toEqual({ feature_slug: 'a', tour_step: 0 });
  });

  it('notes read back keep only those with an id and text, not dated ahead, once each, learning their tier again', () => {
    const now = 10_000_000;
    const stored = [
      { id: 'a', text: 'x', source: 'health', receivedAt: now - 5 },
      { id: 2, text: 'y' },
      { id: 'c' },
      { id: 'blank', text: '  ' },
      null,
      { id: 'd', text: 'z', tier: 'urgent', createdAt: now - 9 },
      { id: 'e', text: 'z' },
      { id: 'f', text: 'ahead', receivedAt: now + 61_000 },
      { id: 'g', text: 'soon', receivedAt: now + 59_000, cta: { label: 'bad' } },
      { id: 'a', text: 'again', source: 'health' }
    ];
    expect(readNotes(stored, now)).toEqual([
      { id: 'a', text: 'x', source: 'health', tier: 'urgent', receivedAt: now - 5 },
      { id: 'd', text: 'z', tier: 'tip', createdAt: now - 9, receivedAt: now - 9 },
      { id: 'g', text: 'soon', tier: 'tip', receivedAt: now + 59_000 }
    ]);
    expect(readNotes({ notes: [] })).toEqual([]);
  });

  it('a note waits once: the same id, or the same source and text; an hour after it arrived it expires', () => {
    const list = [{ id: '1', source: 'agent', text: 'Invoice open' }];
    expect(isWaiting(list, { id: '2', source: 'agent', text: ' Invoice open ' })).toBe(true);
    expect(isWaiting(list, { id: '1', source: 'health', text: 'else' })).toBe(true);
    expect(isWaiting(list, { id: '3', source: 'team', text: 'Invoice open' })).toBe(false);
    const now = 5 * NOTE_EXPIRY_MS;
    const fresh = { id: 'f', receivedAt: now - NOTE_EXPIRY_MS + 1 };
    const old = { id: 'o', receivedAt: now - NOTE_EXPIRY_MS };
    expect(splitExpired([fresh, old, { id: 'n' }], now)).toEqual({ kept: [fresh], gone: [old, { id: 'n' }] });
  });
});
