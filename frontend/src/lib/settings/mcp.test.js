import { describe, it, expect } from 'vitest';
import { clientId, displayName, mergeClients, namesText, summary, clientIcon } from './mcp.js';

describe('MCP clients', () => {
  it('reads client ids and display names from the names the bridge reports', () => {
    const rows = [
      ['claude-code', 'claude-code', 'Claude Code'],
      ['Claude Code CLI', 'claude-code', 'Claude Code'],
      ['claude-ai', 'claude-desktop', 'Claude Desktop'],
      ['Cursor (vscode)', 'cursor', 'Cursor'],
      ['Visual Studio Code', 'vscode', 'Visual Studio Code'],
      ['openai-mcp', 'codex', 'ChatGPT'],
      ['Desktop MCP Client', 'lovable', 'Lovable'],
      ['zed-editor', 'zed-editor', 'Zed'],
      ['My Tool', 'my tool', 'My Tool']
    ];
    for (const [name, id, display] of rows) {
      expect([clientId(name), displayName(name)]).toEqual([id, display]);
    }
  });

  it('a seen client nobody detected is listed as registered; the sort puts registered and live first', () => {
    const merged = mergeClients(
      { clients: [{ name: 'claude-ai', active: false }, { name: 'cursor', active: true }] },
      { clients: [{ id: 'cursor', display: 'Cursor', registered: false }, { id: 'zed', display: 'Zed', registered: false }] }
    );
    expect(merged.map((c) => [c.id, c.display, c.registered, c.connected])).toEqual([
      ['cursor', 'Cursor', true, true],
      ['claude-desktop', 'Claude Desktop', true, false],
      ['zed', 'Zed', false, false]
    ]);
    expect(clientIcon(merged[1])).toEqual({ brand: true, color: '#d97757', letter: 'C' });
    expect(clientIcon({ id: 'continue', display: 'continue' })).toEqual({ brand: false, color: '#4a5568', letter: 'C' });
    expect(summary(merged, true)).toBe('Connected to 2 AI tools');
    expect(summary(mergeClients(null, { clients: [{ id: 'zed', display: 'Zed', registered: false }] }), true)).toBe(
      'Found 1 AI tool · none connected yet'
    );
    expect(summary([], false)).toBe('Checking…');
  });

  it('joins detected names into the hint', () => {
    const rows = [
      [['A'], 'A'],
      [['A', 'B'], 'A and B'],
      [['A', 'B', 'C'], 'A, B and C'],
      [['A', 'B', 'C', 'D'], 'A, B and 2 more']
    ];
    for (const [names, want] of rows) expect(namesText(names)).toBe(want);
  });
});
