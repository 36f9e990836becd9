#include "gui/account/referral_invites.h"

#include <algorithm>

#include "gui/commands/args.h"
#include "gui/shell/referrals.h"

namespace tarnwick::gui::account::referrals {

using nlohmann::json;
namespace record = gui::referrals;

namespace {

// Every string of the reply's `sent` list, then of its `resent` list.
std::vector<std::string> reported(const json& reply) {
    std::vector<std::string> out;
    if (!reply.is_object()) return out;
    for (const char* key : {"sent", "resent"}) {
        auto it = reply.find(key);
        if (it == reply.end() || !it->is_array()) continue;
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    }
    return out;
}

void append_once(std::vector<std::string>& list, const std::string& s) {
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

}  // namespace

void register_invite_commands(CommandTable& t, InviteDeps d) {
    register_command(t, "referral_send_invites", [d](const json& a, CommandContext& c) -> Result<json> {
        const auto emails = TW_TRY(args::text_list(a, c, "emails"));
        auto reply = call(d.service, "POST", "/referrals/invite", json{{"emails", emails}});
        if (!reply) return fail(reply.error());
        const auto sent = reported(*reply);
        if (!sent.empty()) {
            const auto folder = d.app_data();
            auto rec = record::load_record(folder);
            for (const auto& s : sent) append_once(rec.emails, s);
            rec.last_submitted_at = d.now();
            record::persist_record(folder, rec);
            if (d.capture) d.capture("referral_invites_sent", json{{"count", sent.size()}, {"via", "dashboard"}});
        }
        return *reply;
    });
}

}  // namespace tarnwick::gui::account::referrals
