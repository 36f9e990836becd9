// What the MCP page shows of the AI applications on this computer: the ones
// the memory bridge has seen and the ones found installed, merged into one
// list of chips.

/** The client id a name reported by the bridge stands for. */
export function clientId(name) {
  const n = String(name ?? '').toLowerCase();
  if (n.includes('claude-code') || n.includes('claude code')) return 'claude-code';
  if (n.includes('claude')) return 'claude-desktop';
  if (n.includes('cursor')) return 'cursor';
  if (n.includes('windsurf')) return 'windsurf';
  if (n.includes('visual studio') || n.includes('vscode')) return 'vscode';
  if (n.includes('codex') || n.includes('chatgpt') || n.includes('openai')) return 'codex';
  if (n.includes('lovable') || n === 'desktop mcp client') return 'lovable';
  return n;
}

/** The name shown for a name reported by the bridge. */
export function displayName(name) {
  const raw = String(name ?? '');
  const n = raw.toLowerCase();
  if (n.includes('claude-ai') || n.includes('claude desktop')) return 'Claude Desktop';
  if (n.includes('claude-code') || n.includes('claude code')) return 'Claude Code';
  if (n.includes('chatgpt') || n.includes('openai')) return 'ChatGPT';
  if (n.includes('cursor')) return 'Cursor';
  if (n.includes('windsurf')) return 'Windsurf';
  if (n.includes('zed')) return 'Zed';
  if (n.includes('lovable') || n === 'desktop mcp client') return 'Lovable';
  return raw;
}

function list(answer) {
  return Array.isArray(answer?.clients) ? answer.clients.filter((c) => c && typeof c === 'object') : [];
}

/**
 * One entry per application: every detected one (registered when the
 * bridge has seen it too), then every seen one nobody detected. Registered
 * first, then those in use, then by name.
 */
export function mergeClients(seenAnswer, detectedAnswer) {
  const seen = list(seenAnswer).map((s) => ({ ...s, id: clientId(s.name) }));
  const detected = list(detectedAnswer);
  const out = [];
  for (const d of detected) {
    const match = seen.find((s) => s.id === d.id) ?? null;
    out.push({
      id: String(d.id),
      display: String(d.display ?? d.id),
      registered: d.registered === true || match !== null,
      connected: match?.active === true,
      seen: match
    });
  }
  for (const s of seen) {
    if (detected.some((d) => d.id === s.id)) continue;
    if (out.some((o) => o.id === s.id)) continue;
    out.push({ id: s.id, display: displayName(s.name), registered: true, connected: s.active === true, seen: s });
  }
  return out.sort(
    (a, b) =>
      Number(b.registered) - Number(a.registered) ||
      Number(b.connected) - Number(a.connected) ||
      a.display.localeCompare(b.display)
  );
}

/** "A", "A and B", "A, B and C", "A, B and 2 more". */
export function namesText(names) {
  if (names.length <= 1) return names[0] ?? '';
  if (names.length <= 3) return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
  return `${names.slice(0, 2).join(', ')} and ${names.length - 2} more`;
}

/** The hint under the automatic-registration switch. */
export function registrationHint(detectedNames) {
  if (detectedNames.length === 0) {
    return 'Tarnwick adds itself to the AI apps it finds on this computer, like Claude Desktop and Cursor. Turn this off to remove it again.';
  }
  return `Tarnwick adds itself to ${namesText(detectedNames)} so they can use your memory. Turn this off to remove it again.`;
}

const tools = (n) => `${n} AI tool${n === 1 ? '' : 's'}`;

/** The summary line above the chips. */
export function summary(merged, seenLoaded) {
  if (merged.length === 0) return seenLoaded ? 'No AI tools found on this machine yet' : 'Checking…';
  const registered = merged.filter((c) => c.registered).length;
  if (registered === 0) return `Found ${tools(merged.length)} · none connected yet`;
  return `Connected to ${tools(registered)}`;
}

/** A chip's tooltip and accessible name. */
export function chipLabel(c) {
  return `${c.display} · ${c.connected ? 'in use now' : c.registered ? 'ready' : 'not set up'}`;
}

const BRAND = {
  'claude-desktop': '#d97757',
  'claude-code': '#d97757',
  windsurf: '#0b9a7d',
  vscode: '#007acc',
  cline: '#5b56d6',
  'roo-code': '#7c3aed',
  'gemini-cli': '#4285f4',
  'lm-studio': '#8b5cf6',
  lovable: '#fe3f21',
  cursor: null,
  codex: null,
  devin: null
};

/**
 * A chip's icon: the brand's colour for the applications with an icon of
 * their own (null: the text colour), else the first letter of the name.
 */
export function clientIcon(c) {
  if (Object.prototype.hasOwnProperty.call(BRAND, c.id)) return { brand: true, color: BRAND[c.id], letter: c.display.charAt(0).toUpperCase() };
  return { brand: false, color: c.id === 'continue' ? '#4a5568' : null, letter: c.display.charAt(0).toUpperCase() };
}
