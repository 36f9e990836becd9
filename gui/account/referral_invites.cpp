#include "gui/account/referral_invites.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/unicode.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::account::referrals {

using nlohmann::json;
namespace record = gui::referrals;

namespace {

const auto& invites_log() {
    static const auto l = log::get("tarnwick_lib::referrals");
    return l;
}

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

std::optional<std::string> clean_address(std::string_view entry) {
    std::string_view s = text::trim_ws(entry);
    while (!s.empty() && std::string_view(",.;>").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    while (!s.empty() && s.front() == '<') s.remove_prefix(1);
    std::string lower = text::to_lower(s);
    const auto at = lower.find('@');
    if (at == std::string::npos || at == 0 || lower.find('.', at + 1) == std::string::npos) return std::nullopt;
    return lower;
}

nlohmann::ordered_json outcome_json(const ReferralOutcome& o) {
    nlohmann::ordered_json j;
    j["submitted"] = o.submitted;
    j["goal"] = record::kGoal;
    j["accepted"] = o.accepted;
    j["duplicates"] = o.duplicates;
    j["rejected"] = o.rejected;
    j["record"] = record::record_json(o.record);
    return j;
}

ReferralOutcome submit_referrals(const InviteDeps& d, const std::vector<std::string>& entries,
                                 const std::optional<std::string>& note, const std::string& via) {
    const auto folder = d.app_data();
    ReferralOutcome o;
    o.record = record::load_record(folder);
    // Addresses already invited, and those whose invitation is on its way.
    std::set<std::string> known(o.record.emails.begin(), o.record.emails.end());
    known.insert(o.record.unsent_invites.begin(), o.record.unsent_invites.end());
    for (const auto& e : entries) {
        const std::string trimmed(text::trim_ws(e));
        auto a = clean_address(e);
        if (!a) {
            if (!trimmed.empty()) o.rejected.push_back(trimmed);
            continue;
        }
        if (known.count(*a)) {
            o.duplicates.push_back(*a);
        } else if (std::find(o.accepted.begin(), o.accepted.end(), *a) == o.accepted.end()) {
            o.accepted.push_back(*a);
        }
    }
    o.submitted = !o.accepted.empty();
    if (!o.submitted) return o;
    if (d.capture)
        d.capture("referral_emails_in_reply", json{{"email_count", o.accepted.size()},
                                                   {"emails", o.accepted},
                                                   {"note", note ? json(*note) : json(nullptr)},
                                                   {"via", via}});
    for (const auto& a : o.accepted) o.record.unsent_invites.push_back(a);
    o.record.last_submitted_at = d.now();
    record::persist_record(folder, o.record);
    if (d.send_later)
        d.send_later();
    else
        (void)send_unsent_invites(d);
    return o;
}

bool send_unsent_invites(const InviteDeps& d) {
    const auto folder = d.app_data();
    auto rec = record::load_record(folder);
    if (rec.unsent_invites.empty()) return true;
    const auto batch = rec.unsent_invites;
    auto reply = call(d.service, "POST", "/referrals/invite", json{{"emails", batch}});
    if (!reply) {
        invites_log().warn("referrals: invite send failed, {} kept for a later try: {}", batch.size(), reply.error());
        return false;
    }
    // Read again: a submit may have added addresses meanwhile.
    rec = record::load_record(folder);
    const auto sent = reported(*reply);
    for (const auto& a : sent) append_once(rec.emails, a);
    // Those the service did not take are not retried without end.
    std::erase_if(rec.unsent_invites, [&](const std::string& a) {
        return std::find(batch.begin(), batch.end(), a) != batch.end();
    });
    for (const auto& a : batch)
        if (std::find(sent.begin(), sent.end(), a) == sent.end())
            invites_log().warn("referrals: the account service did not invite one address");
    record::persist_record(folder, rec);
    if (d.capture && !sent.empty()) d.capture("referral_invites_sent", json{{"count", sent.size()}, {"via", "retry"}});
    return rec.unsent_invites.empty();
}

void start_invite_retry_loop(Workers& workers, InviteDeps deps, std::chrono::seconds period) {
    workers.spawn("invite retry", [deps = std::move(deps), period](std::stop_token st) {
        while (sleep_unless_stopped(st, period)) {
            if (!record::load_record(deps.app_data()).unsent_invites.empty()) (void)send_unsent_invites(deps);
        }
    });
}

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
    register_command(t, "referrals_submit", [d](const json& a, CommandContext& c) -> Result<json> {
        const auto emails = TW_TRY(args::text_list(a, c, "emails"));
        auto note = TW_TRY(args::opt_text(a, c, "note"));
        return json(outcome_json(submit_referrals(d, emails, note, "dashboard")));
    });
}

}  // namespace tarnwick::gui::account::referrals
