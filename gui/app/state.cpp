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

AppState::AppState()
    : settings_source(std::make_shared<settings::SettingsSource>()),
      daemon_port(std::make_shared<client::DaemonPort>()),
      daemons(std::make_shared<client::DaemonClients>(daemon_port, settings_source->reader())),
      gate(std::make_shared<const account::ModelGate>(account::settings_gate_deps(settings_source->reader()))),
      onboarding_flow_deps(std::make_unique<onboarding::FlowDeps>()),
      sign_in_state(std::make_shared<account::SignedInState>(gate)),
      autostart(std::make_shared<autostart::Autostart>(autostart::default_places())),
      recent_logs(std::make_shared<diag::LogRing>()),
      sounds(std::make_shared<sfx::SoundThread>()),
      recording(std::make_shared<handlers::RecordingFlags>()),
      keys(std::make_shared<shortcut_keys::KeyState>()),
      dictation(std::make_shared<transcription::DictationSwitch>()),
      rewriting{.llm_prewarm = std::make_unique<rewrite::PrewarmThrottle>(),
                .inline_proof = std::make_shared<listener_proof::KeptProof>()},
      generations(std::make_shared<chat::GenerationRegistry>()),
      chat_clients(std::make_shared<chat::ChatClientCache>(daemons, settings_source->reader())),
      chat_history(std::make_shared<chat::ChatHistory>(chat::settings_history_options(settings_source->reader()))),
      tool_confirmations(std::make_shared<chat::ToolConfirmations>()),
      distinct_id(std::make_shared<DistinctId>(
          [settings = settings_source] { return ::tarnwick::analytics::id_file(settings->or_defaults()); })),
      generation(std::make_shared<LaunchGeneration>(0)),
      flag_store(std::make_shared<flags::FlagStore>(flags::FlagStore::default_path())),
      analytics(make_analytics(distinct_id, generation, settings_source)),
      usage(std::make_shared<usage_stats::UsageCounters>(usage_stats::file_path(config::config_path()))),
      pending_sign_in(std::make_shared<auth::PendingSignInSlot>()),
      email_flow(std::make_shared<auth::PendingEmailFlow>()),
      tests{.prompts = std::make_unique<rewrite::PromptSlot>(),
            .transcription_events = config::is_e2e_mode() ? std::make_shared<e2e::Ring>(256) : nullptr,
            .observations = std::make_shared<ObservationSlot>(),
            .guide_events = std::make_shared<e2e::GuideEvents>()} {
    update_settings = settings::derived_reader<updater::UpdateSettings>(settings_source, updater::read_update_settings);
}

AppState::~AppState() = default;

}  // namespace tarnwick::gui
