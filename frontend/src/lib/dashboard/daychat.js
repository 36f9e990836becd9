// The day chat's conversation as the chat command takes it: a message with
// an attachment carries it quoted above the question.

/** Converts the page's messages (at most the last 60) to the chat command's form. */
export function toUiMessages(messages) {
  return messages.slice(-60).map((m) => {
    const attachment = typeof m.attachment === 'string' ? m.attachment : '';
    if (attachment.trim() === '') return { role: m.role, content: m.content };
    const quoted = attachment.split('\n').map((l) => `> ${l}`).join('\n');
    return { role: m.role, content: `Selected text:\n${quoted}\n\n${m.content}` };
  });
}
