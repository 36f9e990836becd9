// The run's state: every service it holds from the start, made before the
// first step runs; the others are made by the steps.
#include "gui/app/context.h"
#include "core/account/analytics_id.h"
#include "core/account/auth_sign_in.h"
#include "core/account/listener_proof.h"
#include "core/desktop/flags.h"
#include "core/settings/config.h"
#include "core/settings/diag.h"
#include "gui/account/model_gate.h"
#include "gui/account/referral_claim.h"
#include "gui/account/signed_in.h"
#include "gui/aquarium/aquarium.h"
#include "gui/assets/asset_table.h"
#include "gui/chat/clients.h"
#include "gui/chat/generations.h"
#include "gui/chat/history.h"
#include "gui/chat/live_replies.h"
#include "gui/chat/tool_calls.h"
#include "gui/companion/panel.h"
#include "gui/e2e/control.h"
#include "gui/e2e/handlers.h"
#include "gui/edit_mode/edit_mode.h"
#include "gui/field_quib/quib.h"
#include "gui/glass/layer.h"
#include "gui/handlers/first_flags.h"
#include "gui/handlers/shortcut_recording.h"
#include "gui/host/tray.h"
#include "gui/host/webview_host.h"
#include "gui/inline/caret_overlay.h"
#include "gui/inline/fallback_chord.h"
#include "gui/inline/key_gestures.h"
#include "gui/inline/rewrite_session.h"
#include "gui/onboarding/active_push.h"
#include "gui/onboarding/flow.h"
#include "gui/onboarding/state.h"
#include "gui/rewrite/connection_prewarm.h"
#include "gui/rewrite/learner.h"
#include "gui/rewrite/model_side.h"
#include "gui/rewrite/orchestrator.h"
#include "gui/settings/source.h"
#include "gui/shell/analytics_capture.h"
#include "gui/shell/analytics_commands.h"
#include "gui/shell/autostart.h"
#include "gui/shell/sfx.h"
#include "gui/shell/shortcut_keys.h"
#include "gui/shell/single_instance.h"
#include "gui/settings/derived.h"
#include "gui/shell/usage_stats.h"
#include "gui/transcription/dictation.h"
#include "gui/transcription/dictation_switch.h"
#include "gui/transcription/vocab_cache.h"
#include "gui/updater/updater.h"
#include "platform/linux/focus_events.h"

namespace tarnwick::gui {

AppState::AppState() {
    // In the order they depend on each other: the settings, the daemon's
    // clients and the gate first.
    shared.settings_source = std::make_shared<settings::SettingsSource>();
    shared.daemon_port = std::make_shared<client::DaemonPort>();
    shared.daemons = std::make_shared<client::DaemonClients>(shared.daemon_port, shared.settings_source->reader());
    shared.gate = std::make_shared<const account::ModelGate>(account::settings_gate_deps(shared.settings_source->reader()));
    onboarding.flow_deps = std::make_unique<onboarding::FlowDeps>();
    account.sign_in_state = std::make_shared<account::SignedInState>(shared.gate);
    shell.autostart = std::make_shared<autostart::Autostart>(autostart::default_places());
    shared.recent_logs = std::make_shared<diag::LogRing>();
    shared.sounds = std::make_shared<sfx::SoundThread>();
    controls.recording = std::make_shared<handlers::RecordingFlags>();
    controls.keys = std::make_shared<shortcut_keys::KeyState>();
    dictation.on_off = std::make_shared<transcription::DictationSwitch>();
    rewriting.llm_prewarm = std::make_unique<rewrite::PrewarmThrottle>();
    rewriting.inline_proof = std::make_shared<listener_proof::KeptProof>();
    companion.generations = std::make_shared<chat::GenerationRegistry>();
    companion.chat_clients = std::make_shared<chat::ChatClientCache>(shared.daemons, shared.settings_source->reader());
    companion.chat_history =
        std::make_shared<chat::ChatHistory>(chat::settings_history_options(shared.settings_source->reader()));
    companion.tool_confirmations = std::make_shared<chat::ToolConfirmations>();
    shared.distinct_id = std::make_shared<DistinctId>(
        [settings = shared.settings_source] { return ::tarnwick::analytics::id_file(settings->or_defaults()); });
    shared.generation = std::make_shared<LaunchGeneration>(0);
    shared.flag_store = std::make_shared<flags::FlagStore>(flags::FlagStore::default_path());
    shared.analytics = make_analytics(shared.distinct_id, shared.generation, shared.settings_source);
    shared.usage = std::make_shared<usage_stats::UsageCounters>(usage_stats::file_path(config::config_path()));
    account.pending_sign_in = std::make_shared<auth::PendingSignInSlot>();
    account.email_flow = std::make_shared<auth::PendingEmailFlow>();
    tests.prompts = std::make_unique<rewrite::PromptSlot>();
    tests.transcription_events = config::is_e2e_mode() ? std::make_shared<e2e::Ring>(256) : nullptr;
    tests.guide_events = std::make_shared<e2e::GuideEvents>();
    shell.update_settings =
        settings::derived_reader<updater::UpdateSettings>(shared.settings_source, updater::read_update_settings);
}

AppState::~AppState() = default;

}  // namespace tarnwick::gui
