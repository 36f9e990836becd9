// A stand-in for the desktop program's side of the bridge, run inside the page
// before any page script: it answers commands from a small in-memory daemon
// and records every command the page sent in window.__calls. Tests change its
// state through window.__daemon (fail.<command> = error text makes that
// command fail once).
export function standinHost(options = {}) {
  const label = options.label ?? 'settings';
  const init = options.daemon ?? {};
  window.__TARNWICK__ = { label, hostData: 'kept' };
  const calls = [];
  window.__calls = calls;
  window.__listening = new Set();
  const d = {
    paused: false,
    pausedUntil: null,
    offHours: false,
    schedule: {
      weekday: { mode: 'always', start: '08:00', end: '18:00' },
      weekend: { mode: 'always', start: '08:00', end: '18:00' }
    },
    clipboard: true,
    ax: { trusted: true, working: true, daemon_reachable: true },
    mic: 'authorized',
    rules: [],
    builtin: [],
    hiddenBuiltin: [],
    managed: [],
    apps: ['Firefox', 'Slack'],
    pendingPage: null,
    flagsVisible: false,
    fullscreen: false,
    deleted: 0,
    fail: {},
    ...init
  };
  window.__daemon = d;
  // Streams events of the n-th chat_send to its channel; `end` closes the channel and answers the command.
  d.stream = (n, messages, end = false) => {
    const s = d.sends[n];
    for (const message of messages) window.__TARNWICK__.channel(s.channel, { index: s.next++, message });
    if (end) {
      window.__TARNWICK__.channel(s.channel, { end: s.next });
      d.pendingSends[s.generationId]?.(null);
    }
  };
  const status = () => ({ paused: d.paused, paused_until: d.pausedUntil, off_hours: d.offHours });
  const covered = (r) =>
    [...d.builtin, ...d.hiddenBuiltin].some(
      (b) => b.kind === r.kind && b.pattern.toLowerCase() === r.pattern.toLowerCase()
    );
  const handlers = {
    capture_status: status,
    capture_is_paused: () => d.paused,
    capture_pause: ({ durationS }) => {
      d.paused = true;
      d.pausedUntil = durationS == null ? null : Math.floor(Date.now() / 1000) + durationS;
      window.__TARNWICK__.emit('tarnwick:capture-paused', true);
      return status();
    },
    capture_resume: () => {
      d.paused = false;
      d.pausedUntil = null;
      window.__TARNWICK__.emit('tarnwick:capture-paused', false);
      return status();
    },
    capture_window_get: () => JSON.parse(JSON.stringify(d.schedule)),
    capture_window_set: ({ settings }) => {
      d.schedule = settings;
      return null;
    },
    get_clipboard_capture_enabled: () => d.clipboard,
    set_clipboard_capture_enabled: ({ enabled }) => {
      d.clipboard = enabled;
      return null;
    },
    accessibility_status: () => d.ax,
    microphone_status: () => d.mic,
    data_destinations: () =>
      d.destinations ?? { model: { route: 'own_endpoint', address: 'http://127.0.0.1:8080/v1' }, transcription: null },
    regrant_accessibility: () => null,
    // An X11 desktop: every key reaches the program, no shortcut to make.
    desktop_keys_notice: () => null,
    desktop_shortcuts_offer: () => null,
    open_microphone_settings: () => null,
    delete_all_data: () => {
      d.deleted += 1;
      return { erased: true };
    },
    blacklist_get: () => ({ rules: d.rules, builtin: d.builtin, managed: d.managed }),
    blacklist_installed_apps: () => ({ apps: d.apps }),
    blacklist_forget: ({ rules }) => {
      d.forgotten = [...(d.forgotten ?? []), ...rules];
      return d.forgetReport ?? { snapshots: 3, events: 2, time_ledger: 1, hours: 0 };
    },
    blacklist_set: ({ rules }) => {
      const already = rules.filter(covered);
      d.rules = rules.filter((r) => !covered(r));
      return { rules: d.rules, already_built_in: already };
    },
    // The background service: running unless a test says otherwise.
    daemon_service_status: () => d.service ?? { phase: 'running', error: '', settings_file: '/home/u/.tarnwick/config.toml' },
    settings_notes: () => d.settingsNotes ?? [],
    store_version_notice: () => d.storeNotice ?? null,
    reset_settings_file: () => {
      d.settingsReset = (d.settingsReset ?? 0) + 1;
      return { kept_as: '/home/u/.tarnwick/config.toml.broken' };
    },
    restart_daemon: () => null,
    settings_take_pending_page: () => {
      const p = d.pendingPage;
      d.pendingPage = null;
      return p;
    },
    close_settings_window: () => null,
    quit_app: () => null,
    // The account: a password sign-in answers what `signInReply` says.
    onboarding_state_get: () => ({
      record_version: 1,
      signin: false,
      consent: false,
      rep: false,
      welcome: false,
      seed_consent: false,
      attempt_id: null,
      migrated_from_legacy: false,
      ...(d.onboarding ?? {})
    }),
    onboarding_phase_mark: ({ phase }) => {
      d.onboarding = { ...(d.onboarding ?? {}), [phase]: true };
      return null;
    },
    onboarding_attempt_id_get: () => 'attempt-1',
    get_tarnwick_modifier_key: () => d.tarnwickKey ?? 'right_shift',
    onboarding_seed_consent_set: () => null,
    seed_consent_set: () => null,
    onboarding_cinematic_set: () => null,
    hide_onboarding_window: () => null,
    show_onboarding_window: () => null,
    tutorial_set_active: () => null,
    onboarding_guide: () => null,
    onboarding_guide_fit: () => null,
    onboarding_guide_pressed: () => null,
    skip_onboarding_cmd: () => null,
    finish_onboarding_v2: () => null,
    practice_rewrite: ({ channel }) => {
      const id = Number(String(channel).split(':')[1]);
      const pieces = (d.practiceReplies ?? []).shift() ?? ['A reply.'];
      Promise.resolve().then(() => {
        pieces.forEach((text, index) => window.__TARNWICK__.channel(id, { index, message: { type: 'token', text } }));
        window.__TARNWICK__.channel(id, { index: pieces.length, message: { type: 'done', output_tokens: 3 } });
        window.__TARNWICK__.channel(id, { end: pieces.length + 1 });
      });
      return null;
    },
    exit_tutorial_replay: () => null,
    prepare_onboarding_outro: () => null,
    set_onboarding_workspace_frame: () => null,
    reset_onboarding_window_cmd: () => null,
    cancel_onboarding: () => null,
    e2e_observation_enabled: () => false,
    'plugin:event|emit_to': () => null,
    analytics_distinct_id: () => 'device-1',
    analytics_launch_properties: () => ({}),
    analytics_send: () => null,
    // `modelAccessDelayMs`: the answer comes that much later, as a check
    // of a slow endpoint does.
    model_access: () => {
      const answer = d.modelAccess ?? {
        usable: false,
        route: 'sign_in_needed',
        account_service: true,
        reason: 'Sign in to Tarnwick to use this.',
        endpoint: null,
        byok_path: '~/.tarnwick/byok.toml'
      };
      if (!d.modelAccessDelayMs) return answer;
      return new Promise((resolve) => setTimeout(() => resolve(answer), d.modelAccessDelayMs));
    },
    auth_status_local: () => ({ signed_in: false, email: null, name: null, user_id: null }),
    auth_status: () => ({ signed_in: false, email: null, name: null, user_id: null }),
    auth_start: () => null,
    auth_password_sign_in: () => d.signInReply ?? { needs_confirmation: false },
    auth_resend_confirmation: () => null,
    'plugin:window|close': () => null,
    flags_panel: () => ({ visible: d.flagsVisible, on: {} }),
    feature_tour_state: () => ({ current: d.tour ?? null }),
    tutorial_videos: () => d.tutorialVideos ?? { videos: {}, playlist: '' },
    get_reduce_visual_effects: () => d.reduceEffects === true,
    'plugin:app|version': () => '0.1.69',
    'plugin:window|is_fullscreen': () => d.fullscreen,
    'plugin:window|set_fullscreen': ({ value }) => {
      d.fullscreen = value;
      return null;
    },
    // The companion chat: its history, streamed replies (a test streams them
    // through window.__TARNWICK__.channel and ends them with __daemon.finish),
    // and the panel's requests.
    onboarding_is_done: () => d.onboardingDone ?? true,
    capture_permission_required: () => d.permissionRequired === true,
    chat_history_load: () =>
      [JSON.stringify({ quarantined: d.quarantined ?? 0 }), ...Object.values(d.history ?? {})].join('\n'),
    chat_history_save: ({ id, body }) => {
      (d.history ??= {})[id] = body;
      return null;
    },
    chat_history_merge: ({ id, body }) => {
      (d.history ??= {})[id] = body;
      return body;
    },
    chat_history_get: ({ id }) => d.history?.[id] ?? null,
    chat_history_delete: ({ id }) => {
      delete (d.history ??= {})[id];
      return null;
    },
    chat_history_archive: ({ id }) => {
      delete (d.history ??= {})[id];
      return null;
    },
    chat_send: ({ messages, threadId, generationId, channel }) =>
      new Promise((resolve) => {
        (d.sends ??= []).push({ messages, threadId, generationId, channel: Number(String(channel).split(':')[1]), next: 0 });
        (d.pendingSends ??= {})[generationId] = resolve;
      }),
    chat_live_replies: () => ({ version: 0, replies: [] }),
    chat_cancel: ({ generationId }) => {
      (d.cancels ??= []).push(generationId);
      return null;
    },
    chat_confirm_tool: () => null,
    chat_title_thread: () => d.title ?? '',
    chat_flush_recent: () => null,
    chat_prewarm: () => null,
    generate_chat_suggestions: () => d.suggestions ?? [],
    seconds_since_last_input: () => d.idle ?? 0,
    play_nudge_cue: () => null,
    health_confirmed_ok: () => false,
    open_accessibility_pane: () => null,
    open_settings_window: () => null,
    'plugin:opener|open_url': () => null,
    ...Object.fromEntries(
      [
        'companion_chat_set_state',
        'companion_chat_make_key',
        'companion_chat_set_pinned',
        'companion_set_quib_chat_open',
        'companion_chat_set_paused',
        'companion_chat_set_nudge_card_active',
        'companion_chat_set_glow_breathing',
        'companion_chat_set_glow_intensity',
        'companion_chat_set_menu_open',
        'companion_chat_set_glass_appearance',
        'companion_clear_native_chrome'
      ].map((c) => [c, () => null])
    ),
    companion_chat_get_position: () => d.position ?? 'top',
    set_voice_dictation_enabled: ({ enabled }) => d.voiceReach ?? enabled,
    get_voice_dictation_enabled: () => d.voiceOn === true,
    companion_chat_is_open: () => d.panelOpen === true,
    // The events this page listens to, as the desktop program keeps them.
    'plugin:event|listen': ({ event }) => {
      window.__listening.add(event);
      return null;
    },
    'plugin:event|unlisten': ({ event }) => {
      window.__listening.delete(event);
      return null;
    },
    'plugin:event|emit': ({ event, payload }) => {
      window.__TARNWICK__.emit(event, payload);
      return null;
    }
  };
  // Further commands a test file adds (see openPage's `more`).
  window.__handlers = handlers;
  window.webkit = {
    messageHandlers: {
      tarnwick: {
        postMessage(text) {
          const { id, cmd, args } = JSON.parse(text);
          calls.push({ cmd, args });
          // Answer after the current task, as the host does, without a timer
          // so that a test clock does not hold answers back.
          Promise.resolve().then(() => {
            const t = window.__TARNWICK__;
            if (Object.prototype.hasOwnProperty.call(d.fail, cmd)) {
              const err = d.fail[cmd];
              delete d.fail[cmd];
              t.resolve(id, false, err);
            } else if (handlers[cmd]) {
              let v;
              try {
                v = handlers[cmd](args ?? {});
              } catch (e) {
                t.resolve(id, false, String(e));
                return;
              }
              if (v && typeof v.then === 'function')
                v.then(
                  (r) => t.resolve(id, true, r === undefined ? null : r),
                  (e) => t.resolve(id, false, String(e))
                );
              else t.resolve(id, true, v === undefined ? null : v);
            } else {
              t.resolve(id, false, `unknown command: ${cmd}`);
            }
          });
        }
      }
    }
  };
}
