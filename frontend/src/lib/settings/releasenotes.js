// The change history shown on the "What's new" page, newest first.
export const RELEASES = Object.freeze([
  {
    version: '0.1.69',
    intro: 'The first release for the Linux desktop.',
    items: [
      ['Dashboard.', 'Settings for the rewrite key, edit mode, voice dictation, reminders, MCP apps, your account and your privacy, in one window.'],
      ['Inline rewrite.', 'Tap the rewrite key in any text field and Tarnwick writes there from what is on your screen.'],
      ['Memory on this machine.', 'Chronicles, a wiki of people and projects, open loops and time tracking, kept privately on this computer.'],
      ['MCP bridge.', 'Claude Desktop, Cursor and other AI apps can search your memory through the tarnwick_mcp command.'],
      ['Bug reports.', 'One press sends a diagnostic report, with a preview of exactly what is sent.']
    ]
  }
]);
