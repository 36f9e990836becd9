// What a style-learning run is handed: the model and the daemon it calls,
// and the lesson (a finished series of rewrites, or an instruction the user
// gave on one field).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "core/settings/config.h"
#include "gui/client/factory.h"
#include "gui/client/inline_calls.h"
#include "gui/rewrite/learner.h"
#include "gui/rewrite/orchestrator.h"
#include "gui/rewrite/succession_records.h"

namespace tarnwick::gui::rewrite {

// The settings' model (its key, through the rewrite's client cache) and the
// shared daemon client; none, with the reason logged, when the settings
// cannot be read, no key is set, the model client cannot be made or no
// daemon client can.
std::optional<StyleLearnInput> learn_input(const Result<config::Config>& settings, LlmClientCache& models,
                                           const client::DaemonClients& daemons);

// A finished series: its surface and scope, what the attempts show, the
// text it ended with; learned over several rounds.
StyleLearnInput series_lesson(StyleLearnInput in, const PersistedSuccession& series);
// An instruction given on one field (`record`: what was asked, lately and
// now), learned in one round.
StyleLearnInput instruction_lesson(StyleLearnInput in, const client::FocusedField& field, std::string record,
                                   std::string final_text);

}  // namespace tarnwick::gui::rewrite
