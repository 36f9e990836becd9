// The analytics events of a turn of the conversation: the question sent
// and the reply that came back, was cancelled or came after the panel left
// its thread.

/** The fields of the event recorded when a question is sent. */
export function sendEvent({ question, attachment, before }) {
  return {
    has_attachment: !!attachment,
    attachment_chars: attachment ? String(attachment).length : 0,
    question_chars: question.length,
    message_count: before
  };
}

/** The event `[name, fields]` of a reply's report, its thread holding `messageCount` messages. */
export function replyEvent(r, messageCount) {
  if (r.cancelled)
    return ['companion_chat_cancelled', { latency_ms: r.latencyMs, first_token_ms: r.firstTokenMs, reply_chars: r.replyChars }];
  if (r.detached)
    return ['companion_assistant_reply', { latency_ms: r.latencyMs, first_token_ms: r.firstTokenMs, output_tokens: r.outputTokens, detached: true }];
  return [
    'companion_assistant_reply',
    {
      latency_ms: r.latencyMs,
      first_token_ms: r.firstTokenMs,
      output_tokens: r.outputTokens,
      reply_chars: r.replyChars,
      tool_count: r.toolCount,
      had_attachment: r.hadAttachment,
      message_count: messageCount
    }
  ];
}
