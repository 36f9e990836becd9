import { describe, it, expect } from 'vitest';
import {
  onLinkedIn,
  isSearchField,
  isTextField,
  isLinkedInTextField,
  isEditable,
  landedInLinkedIn,
  fieldIdentity,
  sameField,
  isMessagingField
} from './fields.js';

const post = {
  app: 'chromium',
  url: 'https://www.linkedin.com/feed/',
  window_title: 'Feed | LinkedIn - Chromium',
  role: 'entry',
  axidentifier: 'post-editor',
  aria_label: 'Text editor for creating content',
  is_editor: true
};

describe('the focused field as the video tutorial reads it', () => {
  it('tells LinkedIn, its text fields and its search box apart', () => {
    const cases = [
      [{ url: 'https://www.linkedin.com/feed/' }, { on: true, text: false, li: false }],
      [{ url: 'https://lnkd.in/abc' }, { on: true, text: false, li: false }],
      [{ url: 'https://linkedin.com.evil.example/' }, { on: true, text: false, li: false }], // the word is in the address
      [{ url: 'https://example.com/', window_title: 'Example' }, { on: false, text: false, li: false }],
      [{ window_title: 'LinkedIn - Firefox', role: 'text' }, { on: true, text: true, li: true }],
      [{ field_label: 'Share on LinkedIn', role: 'paragraph' }, { on: true, text: true, li: true }],
      [{ url: 'https://www.linkedin.com/', role: 'static text' }, { on: true, text: false, li: false }],
      [{ url: 'https://www.linkedin.com/', role: 'search box', is_text_input: true }, { on: true, text: true, li: false }],
      [post, { on: true, text: true, li: true }],
      [null, { on: false, text: false, li: false }]
    ];
    for (const [s, want] of cases) {
      const got = { on: onLinkedIn(s), text: isTextField(s), li: isLinkedInTextField(s) };
      expect(got, JSON.stringify(s)).toEqual(want);
    }
    expect(isSearchField({ role: 'Search' })).toBe(true);
  });

  it('counts a rewrite as landed in LinkedIn only with text in a LinkedIn field that is not its search', () => {
    const cases = [
      [{ ...post, input_chars: 12 }, true],
      [{ ...post, input_chars: 0, selected_chars: 0, value_chars: 0 }, false],
      [{ url: 'https://www.linkedin.com/', role: 'Document', selected_chars: 3 }, true], // editable by role
      [{ url: 'https://www.linkedin.com/', axidentifier: 'compose-box', value_chars: 9 }, true],
      [{ url: 'https://www.linkedin.com/', role: 'search', input_chars: 4 }, false],
      [{ url: 'https://example.com/', role: 'entry', input_chars: 4 }, false],
      // The value itself is not looked at.
      [{ url: 'https://www.linkedin.com/', value: 'some text', input_chars: 4 }, false]
    ];
    for (const [p, want] of cases) expect(landedInLinkedIn(p), JSON.stringify(p)).toBe(want);
    expect(isEditable({ value: '  x ' })).toBe(true);
    expect(isEditable({ value: '   ', role: 'push button' })).toBe(false);
  });

  it('knows one field again by its names, or else by its text', () => {
    expect(fieldIdentity(post)).toBe('entry|post-editor|text editor for creating content');
    expect(fieldIdentity({ role: 'entry' })).toBeNull();
    const text = 'I shipped the harbour project this week and learned a lot';
    const cases = [
      [post, { ...post, value: 'other' }, true],
      [post, { ...post, aria_label: 'Write a message…' }, false],
      [{ value: text }, { value: `${text} and more words at the end` }, true],
      [{ value: '  short  ' }, { value: 'short' }, false],
      [{ value: text }, { value: 'An entirely different message of some length' }, false],
      [{ role: 'entry', value: text }, { role: 'entry', value: text }, true]
    ];
    for (const [a, b, want] of cases) expect(sameField(a, b), `${JSON.stringify(a)} ~ ${JSON.stringify(b)}`).toBe(want);
  });

  it('recognises a conversation box by program, window title or web address', () => {
    const box = { role: 'entry', is_text_input: true };
    const cases = [
      [{ ...box, app: 'Slack' }, true],
      [{ ...box, app: 'telegram-desktop' }, true],
      [{ ...box, app: 'signal-desktop' }, true],
      [{ ...box, app: 'WhatsApp' }, true],
      [{ ...box, app: 'firefox', window_title: 'general - Acme - Slack' }, true],
      [{ ...box, app: 'firefox', window_title: 'Discord | #random' }, true],
      [{ ...box, app: 'firefox', window_title: 'Telegram: Contact @bo' }, true],
      [{ ...box, app: 'firefox', window_title: 'Slacker news - Firefox' }, false],
      [{ ...box, url: 'https://www.linkedin.com/messaging/thread/1/' }, true],
      [{ ...box, url: 'https://web.whatsapp.com/' }, true],
      [{ ...box, url: 'https://discord.com/channels/1/2' }, true],
      [{ ...box, url: 'https://acme.slack.com/archives/C1' }, true],
      [{ ...box, url: 'https://teams.microsoft.com/_#/conversations' }, true],
      [{ ...box, url: 'https://www.linkedin.com/feed/' }, false],
      [{ role: 'search', is_text_input: true, app: 'firefox', window_title: 'general - Acme - Slack' }, false],
      [{ role: 'push button', app: 'Slack' }, false]
    ];
    for (const [s, want] of cases) expect(isMessagingField(s), JSON.stringify(s)).toBe(want);
  });
});
