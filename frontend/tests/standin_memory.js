// Commands of the dashboard's memory pages (home, timeline, day summary and
// chat, wiki, writing style, memory map, about you, import) for the stand-in
// host. Run in the page after standinHost; state lives on window.__daemon.mem,
// whose fields a test sets through the options' daemon.mem.
export function standinMemory() {
  const d = window.__daemon;
  const h = window.__handlers;
  const m = {
    usage: { daemon_reachable: true, rewrites_total: 0, chats_total: 0, voice_notes_total: 0, edits_total: 0, mcp_calls_total: 0, day_counts: [], current_streak: 0 },
    places: { apps: [], domains: [], total_minutes: 0 },
    report: { projects: [] },
    loops: [],
    timeline: { hours: [], apps: [] },
    // The streamed summary: the events the channel carries, in order.
    summary: [{ type: 'token', text: 'You **shipped** the release.' }, { type: 'done', output_tokens: 5 }],
    // Streamed replies of the day chat, one list of events per send.
    replies: [],
    identity: 'Name: Ada',
    importReply: { ok: true, state: 'done', report: { source: 'chatgpt', dry_run: false, conversations: 1, turns: 12, documents: 2, snapshots_new: 14, snapshots_existing: 0, skipped: 0 } },
    pick: null,
    wikiPages: [],
    wiki: {},
    related: {},
    styleRules: [],
    graph: { nodes: [], edges: [], sim_edges: [], semantic: { ready: false } },
    graphHits: [],
    ...(d.mem ?? {})
  };
  d.mem = m;
  const copy = (v) => JSON.parse(JSON.stringify(v));
  const stream = (channel, events) => {
    const id = Number(String(channel).split(':')[1]);
    events.forEach((message, index) => window.__TARNWICK__.channel(id, { index, message }));
    window.__TARNWICK__.channel(id, { end: events.length });
  };
  Object.assign(h, {
    get_usage_stats: () => copy(m.usage),
    memory_stats_places: () => copy(m.places),
    memory_time_report: () => copy(m.report),
    app_icons: () => ({}),
    site_favicons: () => ({}),
    'plugin:opener|open_url': () => null,
    get_transcription_modifier_key: () => 'right_control',
    get_voice_dictation_enabled: () => false,
    set_voice_dictation_enabled: ({ enabled }) => enabled,
    set_field_quib_enabled: () => null,
    loops_list: () => ({ loops: copy(m.loops), open_total: m.loops.length }),
    loops_run: () => ({ loops: copy(m.loops) }),
    loops_update: ({ loopId, status, revision }) => {
      const l = m.loops.find((x) => x.loop_id === loopId);
      if (status === 'open') {
        if (m.closed) m.loops.push({ ...m.closed, state_revision: revision + 1 });
        m.closed = null;
      } else if (l) {
        m.closed = l;
        m.loops = m.loops.filter((x) => x !== l);
      }
      return { id: loopId, revision: revision + 1, conflict: null };
    },
    // As the daemon answers: the hours of the days asked for, today the last.
    memory_timeline: ({ days } = {}) => {
      const n = Math.min(Math.max(days ?? 7, 1), 31);
      const first = new Date();
      first.setHours(0, 0, 0, 0);
      first.setDate(first.getDate() - (n - 1));
      const key = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
      const t = copy(m.timeline);
      return {
        hours: t.hours.filter((h) => typeof h.period_key !== 'string' || h.period_key.slice(0, 10) >= key(first)),
        apps: t.apps.filter((a) => a.hour_ts * 1000 >= first.getTime())
      };
    },
    daily_summary_generate: ({ channel }) => {
      setTimeout(() => stream(channel, m.summary), 0);
      return null;
    },
    chat_send: ({ channel }) => {
      const events = m.replies.shift() ?? [{ type: 'token', text: 'Noted.' }, { type: 'done', output_tokens: 1 }];
      stream(channel, events);
      return null;
    },
    chat_cancel: () => null,
    memory_identity: () => m.identity,
    memory_identity_save: ({ text }) => {
      m.identity = text;
      return null;
    },
    import_pick_path: () => m.pick,
    import_data: () => copy(m.importReply),
    memory_wiki_list: ({ kind }) => copy(m.wikiPages.filter((p) => !kind || p.type === kind)),
    memory_wiki_search: ({ q }) =>
      copy(m.wikiPages.filter((p) => (p.title + ' ' + p.summary).toLowerCase().includes(q.toLowerCase()))),
    memory_wiki_related: ({ slug }) => ({ pages: copy(m.related[slug] ?? []), ready: true }),
    personalization_read: ({ kind, slug }) => {
      if (kind === 'style') return { rules: copy(m.styleRules) };
      if (!m.wiki[slug]) throw 'Memory not found.';
      return copy(m.wiki[slug]);
    },
    personalization_save: ({ kind, body }) => {
      if (kind === 'style') {
        if (body.note_id === 0) {
          const id = (m.nextRule ?? 100) + 1;
          m.nextRule = id;
          m.styleRules.push({
            note: { note_id: id, bullet: body.bullet, surface: body.surface, source: 'stated' },
            revision: 1,
            enabled: body.enabled,
            edited: false
          });
        } else {
          const r = m.styleRules.find((x) => x.note.note_id === body.note_id);
          if (!r || r.revision !== body.revision) throw 'This rule changed. Reload it before saving.';
          r.note = { ...r.note, bullet: body.bullet, surface: body.surface };
          r.enabled = body.enabled;
          r.edited = true;
          r.revision += 1;
        }
        return { rules: copy(m.styleRules) };
      }
      const page = m.wiki[body.slug];
      if (!page) throw 'Memory not found.';
      if (page.revision !== body.revision)
        throw 'This memory changed. Reload it before saving; your draft has been kept.';
      page.page.summary = body.summary;
      page.draft_body = body.body;
      page.corrections = body.corrections;
      page.pinned = !body.resume;
      page.revision += 1;
      return copy(page);
    },
    personalization_delete: ({ kind, body }) => {
      if (kind !== 'style') throw 'Unknown editor';
      m.styleRules = m.styleRules.filter((x) => x.note.note_id !== body.note_id);
      return { rules: copy(m.styleRules) };
    },
    memory_wiki_graph: () => copy(m.graph),
    memory_wiki_graph_query: () => ({ ready: true, hits: copy(m.graphHits) }),
    frontend_log: () => null
  });
}
