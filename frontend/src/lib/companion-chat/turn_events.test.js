import { describe, it, expect } from 'vitest';
import { sendEvent, replyEvent } from './turn_events.js';

describe("a turn's analytics", () => {
  it.each([
    [{ question: 'Why?', attachment: null, before: 2 }, { has_attachment: false, attachment_chars: 0, question_chars: 4, message_count: 2 }],
    [{ question: '', attachment: 'abcde', before: 0 }, { has_attachment: true, attachment_chars: 5, question_chars: 0, message_count: 0 }]
  ])('a question sent %j records %j', (turn, props) => {
    expect(sendEvent(turn)).toEqual(props);
  });

  const r = { latencyMs: 900, firstTokenMs: 120, outputTokens: 40, replyChars: 210, toolCount: 2, hadAttachment: true };
  it.each([
    ['cancelled', { ...r, cancelled: true }, ['companion_chat_cancelled', { latency_ms: 900, first_token_ms: 120, reply_chars: 210 }]],
    [
      'after the thread was left',
      { ...r, detached: true },
      ['companion_assistant_reply', { latency_ms: 900, first_token_ms: 120, output_tokens: 40, detached: true }]
    ],
    [
      'in its thread',
      r,
      [
        'companion_assistant_reply',
        { latency_ms: 900, first_token_ms: 120, output_tokens: 40, reply_chars: 210, tool_count: 2, had_attachment: true, message_count: 6 }
      ]
    ]
  ])('a reply %s', (_, report, event) => {
    expect(replyEvent(report, 6)).toEqual(event);
  });
});
