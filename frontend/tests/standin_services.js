// Commands of the dashboard's service pages (MCP, bug report, account,
// reminders, keys, aquarium, referrals, developer flags) for the stand-in
// host. Run in the page after standinHost; state lives on window.__daemon
// (`svc`), whose fields a test sets through the options' daemon.
export function standinServices() {
  const d = window.__daemon;
  const h = window.__handlers;
  const s = {
    seen: [],
    detected: [],
    registration: true,
    mcpPath: '/usr/bin/tarnwick_mcp',
    bugReport: { report_id: 'abcdef1234567890', bytes: 2500000, preview: 'versions: 0.1.69\nlog: ...' },
    sendReply: { report_id: 'abcdef1234567890', sent: true, saved_path: '/tmp/r.json', bytes: 2500000, messages: 1, expected_messages: 1, ticket_id: null },
    feedback: false,
    account: { signed_in: false, email: null, name: null, user_id: null },
    rules: [],
    nextRule: 1,
    builtin: {
      morning: { enabled: true, time: '08:45', prompt: '', default_prompt: 'Recap yesterday and look at today.' },
      evening: { enabled: false, time: '16:45', prompt: '', default_prompt: 'Wrap up the day.' }
    },
    nudges: true,
    briefs: true,
    sound: true,
    keys: { tarnwick: 'right_shift', tarnwickv2: 'left_control', transcription: 'left_option' },
    // What the next key recording answers (a key name, or {error}); `readBack`
    // makes the desktop report another key than the one set.
    recordKey: 'left_control',
    recordChord: { meta: false, shift: false, alt: true, control: true, key: 'j' },
    readBack: null,
    caretSounds: true,
    voice: false,
    micInputs: { devices: ['USB Mic'], selected: 'auto', actual: 'Built-in Audio' },
    usage: { rewrites_total: 12 },
    // What the host says of this desktop's keys (null on X11).
    desktopKeys: null,
    // The desktop shortcuts the host offers to make (null where it offers none),
    // and its answers to the user's yes in turn.
    shortcutOffer: null,
    shortcutAnswers: [],
    // Whether the desktop can type for the program (null where it cannot),
    // and whether the user let it.
    typingOffer: null,
    // How GNOME Shell's extension of the program's stands (null off GNOME),
    // and what the user's yes makes of it.
    gnomeOffer: null,
    gnomeAdded: { added: true, running: false, extensions_off: false },
    aquariumActive: false,
    dockHidden: false,
    position: 'top',
    hoverOpen: true,
    autoHide: false,
    reduce: false,
    referral: null,
    inviteReply: { sent: [], resent: [], cooldown: [], already_user: [], self: [], invalid: [], failed: [], limit_reached: false },
    ...(d.svc ?? {})
  };
  d.svc = s;
  if (s.panel) {
    h.flags_panel = () => JSON.parse(JSON.stringify(s.panel));
    h.flags_set_override = ({ key, state }) => {
      const f = s.panel.flags.find((x) => x.key === key);
      f.override = state === 'remote' ? null : state === 'on';
      f.enabled = f.override ?? f.remote ?? f.default;
      return null;
    };
    h.flags_set_setting = ({ key, value }) => {
      const x = s.panel.settings.find((y) => y.key === key);
      x.stored = value;
      x.value = value ?? x.default;
      return null;
    };
    h.flags_set_secret = ({ key, value }) => {
      const x = s.panel.secrets.find((y) => y.key === key);
      x.source = value === null ? 'unset' : 'keychain';
      s.secretSaved = value;
      return null;
    };
    h.flags_refresh = () => {
      s.panel.remote_fetched_at = 1700000000;
      return null;
    };
  }
  Object.assign(h, {
    mcp_clients: () => ({ clients: s.seen }),
    mcp_clients_detected: () => ({ clients: s.detected, enabled: s.registration }),
    mcp_registration_set: ({ enabled }) => {
      s.registration = enabled;
      return null;
    },
    mcp_command_path: () => s.mcpPath,
    bug_report_collect: () => s.bugReport,
    bug_report_send: (args) => {
      s.lastSend = args;
      return s.sendReply;
    },
    bug_report_open_folder: () => null,
    frontend_log: () => null,
    open_logs_dir: () => null,
    analytics_send: () => null,
    rewrite_feedback_status: () => ({ enabled: s.feedback }),
    rewrite_feedback_share: () => ({ status: s.shareStatus ?? 'sent' }),
    rewrite_feedback_set: ({ enabled }) => {
      s.feedback = enabled;
      return { enabled };
    },
    auth_status_local: () => s.account,
    auth_status: () => s.account,
    auth_sign_out: () => {
      s.account = { signed_in: false, email: null, name: null, user_id: null };
      return null;
    },
    auth_change_password: (args) => {
      s.passwordChange = args;
      return null;
    },
    open_login: () => null,
    rules_list: () => ({ rules: JSON.parse(JSON.stringify(s.rules)) }),
    rules_create: ({ body }) => {
      const rule = { ...body, rule_id: `r${s.nextRule++}`, enabled: true, last_fired_at: null };
      s.rules.push(rule);
      return rule;
    },
    rules_update: ({ body }) => {
      const i = s.rules.findIndex((r) => r.rule_id === body.rule_id);
      if (i < 0) throw new Error('no such rule');
      s.rules[i] = { ...s.rules[i], ...body };
      return s.rules[i];
    },
    rules_toggle: ({ ruleId, enabled }) => {
      const r = s.rules.find((x) => x.rule_id === ruleId);
      r.enabled = enabled;
      return null;
    },
    rules_delete: ({ ruleId }) => {
      s.rules = s.rules.filter((x) => x.rule_id !== ruleId);
      return null;
    },
    builtin_checkins_get: () => JSON.parse(JSON.stringify(s.builtin)),
    builtin_checkins_set: ({ settings }) => {
      s.builtin = settings;
      return null;
    },
    get_nudges_enabled: () => s.nudges,
    set_nudges_enabled: ({ enabled }) => {
      s.nudges = enabled;
      return null;
    },
    get_meeting_briefs_enabled: () => s.briefs,
    set_meeting_briefs_enabled: ({ enabled }) => {
      s.briefs = enabled;
      return null;
    },
    record_modifier_key: () => {
      if (typeof s.recordKey === 'object') throw s.recordKey.error;
      return s.recordKey;
    },
    record_shortcut_chord: () => {
      if (s.recordChord.error) throw s.recordChord.error;
      return s.recordChord;
    },
    set_fallback_chord: ({ chord }) => {
      s.chord = chord;
      return null;
    },
    set_tarnwick_modifier_key: ({ key }) => void (s.keys.tarnwick = key),
    get_tarnwick_modifier_key: () => s.readBack ?? s.keys.tarnwick,
    set_transcription_modifier_key: ({ key }) => void (s.keys.transcription = key),
    get_transcription_modifier_key: () => s.keys.transcription,
    get_default_tarnwick_modifier_key: () => 'right_shift',
    set_tarnwick_modifier_enabled: () => null,
    set_chord_cmd_shift_g: () => null,
    is_debug_build: () => false,
    get_caret_sounds_enabled: () => s.caretSounds,
    set_caret_sounds_enabled: ({ enabled }) => void (s.caretSounds = enabled),
    set_field_quib_enabled: () => null,
    claude_quick_entry_conflict: () => false,
    get_usage_stats: () => s.usage,
    desktop_keys_notice: () => s.desktopKeys,
    desktop_shortcuts_offer: () => s.shortcutOffer,
    desktop_typing_offer: () => s.typingOffer,
    gnome_extension_offer: () => s.gnomeOffer,
    gnome_extension_add: () => {
      s.gnomeOffer = s.gnomeAdded;
      return s.gnomeOffer;
    },
    desktop_typing_allow: ({ allow }) => {
      s.typingOffer = { ...s.typingOffer, allowed: allow === true };
      return s.typingOffer;
    },
    // What the desktop answers the user's yes (default: made as offered).
    desktop_shortcuts_make: () => {
      const a = s.shortcutAnswers?.length ? s.shortcutAnswers.shift() : { made: true };
      if (a.made) s.shortcutOffer = { ...s.shortcutOffer, made: true, keys: a.keys ?? s.shortcutOffer.keys };
      return a;
    },
    set_voice_dictation_enabled: ({ enabled }) => {
      s.voice = enabled && d.mic === 'authorized';
      return s.voice;
    },
    dictation_inputs: () => s.micInputs,
    set_dictation_input: ({ selected }) => {
      s.micInputs = { ...s.micInputs, selected };
      return null;
    },
    aquarium_active: () => s.aquariumActive,
    aquarium_dock_get: () => ({ hidden: s.dockHidden }),
    companion_chat_get_position: () => s.position,
    companion_chat_set_position: ({ position }) => void (s.position = position),
    companion_chat_get_hover_open: () => s.hoverOpen,
    companion_chat_set_hover_open: ({ enabled }) => void (s.hoverOpen = enabled),
    companion_chat_get_peek_auto_hide: () => s.autoHide,
    companion_chat_set_peek_auto_hide: ({ autoHide }) => void (s.autoHide = autoHide),
    get_reduce_visual_effects: () => s.reduce,
    set_reduce_visual_effects: ({ enabled }) => void (s.reduce = enabled),
    referral_program_status: () => {
      if (!s.referral) throw 'referral service is not configured';
      return s.referral;
    },
    referral_send_invites: ({ emails }) => {
      s.invited = emails;
      return s.inviteReply;
    },
    referral_claim_code: ({ code }) => {
      s.claimed = code;
      return null;
    },
    model_access: () => s.modelAccess ?? { usable: false, route: 'sign_in_needed', account_service: true },
    help_links: () => s.helpLinks ?? { links: {}, creators: [] },
    'plugin:opener|open_url': ({ url }) => {
      (s.opened ??= []).push(url);
      return null;
    },
    get_notification_sound_enabled: () => s.sound,
    set_notification_sound_enabled: ({ enabled }) => {
      s.sound = enabled;
      return null;
    }
  });
}
