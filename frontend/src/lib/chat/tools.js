// The tools the assistant used while answering, as the chat shows them.

/** Running and done labels of the chat surface's step list. */
const STEP_LABELS = Object.freeze({
  search_memory: ['Searching memories', 'Searched memories'],
  get_nudge_history: ['Finding earlier reminders', 'Found earlier reminders'],
  get_chronicle: ['Reading the chronicle', 'Read the chronicle'],
  get_recent_activity: ['Checking recent activity', 'Checked recent activity'],
  get_working_memory: ['Reading the last few hours', 'Read the last few hours'],
  get_snapshots: ['Opening snapshots', 'Opened snapshots'],
  read_session: ['Reading a session', 'Read a session'],
  update_identity: ['Updating what I know about you', 'Updated what I know about you'],
  list_workflows: ['Listing workflows', 'Listed workflows'],
  update_workflow: ['Updating a workflow', 'Updated a workflow'],
  get_capture_status: ['Checking capture', 'Checked capture'],
  pause_capture: ['Pausing capture', 'Paused capture'],
  resume_capture: ['Resuming capture', 'Resumed capture'],
  get_blacklist: ['Reading the ignore list', 'Read the ignore list'],
  set_blacklist: ['Updating the ignore list', 'Updated the ignore list'],
  get_stats: ['Pulling stats', 'Pulled stats'],
  get_tarnwick_info: ['Checking my manual', 'Checked my manual'],
  get_attention_context: ['Checking your calendar and mail', 'Checked your calendar and mail'],
  get_work_context: ['Checking your projects', 'Checked your projects'],
  get_memory_facts: ['Recalling facts', 'Recalled facts'],
  search_wiki: ['Searching the wiki', 'Searched the wiki'],
  get_wiki_page: ['Reading a wiki page', 'Read a wiki page'],
  get_time_report: ['Adding up your time', 'Added up your time'],
  computer_act: ['Working on your screen', 'Worked on your screen'],
  computer_observe: ['Looking at your screen', 'Looked at your screen'],
  web_search: ['Searching the web', 'Searched the web'],
  web_fetch: ['Reading a page', 'Read a page']
});

function baseLabel(name) {
  const s = String(name ?? '')
    .replace(/^(get_|list_|read_)/, '')
    .replace(/_/g, ' ')
    .trim();
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}

/** The running or done label of a tool of the step list. */
export function toolLabel(name, running) {
  const known = STEP_LABELS[name];
  if (known) return running ? known[0] : known[1];
  const base = baseLabel(name);
  return running ? `Using ${base.toLowerCase()}` : base;
}

/** Consecutive calls of one tool as one step {name, count, status}. */
export function groupToolSteps(tools) {
  const steps = [];
  for (const t of tools ?? []) {
    const last = steps[steps.length - 1];
    if (last && last.name === t.name) {
      last.count += 1;
      last.running = last.running || t.status === 'running';
      last.failed = last.failed || t.status === 'error';
    } else {
      steps.push({ name: t.name, count: 1, running: t.status === 'running', failed: t.status === 'error' });
    }
  }
  return steps.map((s) => ({ name: s.name, count: s.count, status: s.running ? 'running' : s.failed ? 'error' : 'done' }));
}

/** The running label of the last call still running, or null. */
export function runningToolLabel(tools) {
  const list = tools ?? [];
  for (let i = list.length - 1; i >= 0; i--) if (list[i].status === 'running') return toolLabel(list[i].name, true);
  return null;
}

/** The one-line summary of a step list. */
export function stepSummary(steps) {
  return steps.map((s) => toolLabel(s.name, false) + (s.count > 1 ? ` ×${s.count}` : '')).join(' · ');
}

/** Labels of the companion chat's tool rows. */
const ROW_LABELS = Object.freeze({
  search_memory: 'Searching memories',
  get_nudge_history: 'Finding earlier reminders',
  get_chronicle: 'Reading chronicle',
  get_recent_activity: 'Checking recent activity',
  get_working_memory: 'Reading recent snapshots',
  get_snapshots: 'Loading snapshots',
  read_session: 'Reading session',
  update_identity: 'Updating identity',
  list_workflows: 'Listing workflows',
  update_workflow: 'Updating workflow',
  get_capture_status: 'Checking capture',
  pause_capture: 'Pausing capture',
  resume_capture: 'Resuming capture',
  get_blacklist: 'Reading blacklist',
  set_blacklist: 'Updating blacklist',
  get_stats: 'Pulling stats',
  get_tarnwick_info: 'Checking my manual'
});

export function rowLabel(name) {
  return ROW_LABELS[name] ?? String(name ?? '');
}

function parsedArgs(text) {
  if (text && typeof text === 'object') return text;
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}

function detailOf(name, args) {
  if (name === 'search_memory') return typeof args.query === 'string' ? args.query : '';
  if (name === 'get_chronicle' && typeof args.level === 'string' && typeof args.period === 'string')
    return `${args.level} ${args.period}`;
  return '';
}

/**
 * The companion chat's tool rows: consecutive calls of one tool merged, with
 * the count (get_snapshots counts its ids), the latest detail, and the
 * status (running while any runs, else error when any failed, else done).
 */
export function toolRows(tools) {
  const rows = [];
  for (const t of tools ?? []) {
    const args = parsedArgs(t.arguments);
    const add = t.name === 'get_snapshots' && Array.isArray(args.ids) ? args.ids.length : 1;
    const detail = detailOf(t.name, args);
    const last = rows[rows.length - 1];
    if (last && last.name === t.name) {
      last.count += add;
      if (detail) last.detail = detail;
      last.running = last.running || t.status === 'running';
      last.failed = last.failed || t.status === 'error';
    } else {
      rows.push({
        name: t.name,
        count: add,
        detail,
        running: t.status === 'running',
        failed: t.status === 'error'
      });
    }
  }
  return rows.map((r) => ({
    name: r.name,
    label: rowLabel(r.name),
    count: r.count,
    detail: r.detail,
    status: r.running ? 'running' : r.failed ? 'error' : 'done'
  }));
}
