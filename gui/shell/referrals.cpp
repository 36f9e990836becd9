#include "gui/shell/referrals.h"

#include <array>

#include "base/fs.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/unicode.h"

namespace tarnwick::gui::referrals {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<json_read::Member, 6> kRecord = {{
    {"emails", false, true},
    {"last_submitted_at", false, true},
    {"last_known_activated", false, true},
    {"last_known_joined", false, true},
    {"reward_notified", false, true},
    {"pending_invite", false, true},
}};
constexpr std::array<json_read::Member, 4> kInvite = {{
    {"code", true, false},
    {"via", true, false},
    {"received_at", true, false},
    {"refused_for", false, true},
}};

std::optional<Via> read_via(const json& v) {
    auto name = [](std::string_view s) -> std::optional<Via> {
        if (s == "link") return Via::Link;
        if (s == "sign_in") return Via::SignIn;
        return std::nullopt;
    };
    if (v.is_string()) return name(v.get_ref<const std::string&>());
    // The single-key object form: {"sign_in": null}.
    if (v.is_object()) {
        std::optional<Via> found;
        int keys = 0;
        for (auto it = v.begin(); it != v.end(); ++it) {
            ++keys;
            if (!it.value().is_null()) return std::nullopt;
            found = name(it.key());
        }
        if (keys == 1) return found;
    }
    return std::nullopt;
}

std::optional<PendingInvite> read_invite(const json& v) {
    auto m = json_read::members(v, {"record PendingInvite", "record PendingInvite with 4 elements",
                                    "fewer elements in array"},
                                kInvite);
    if (!m) return std::nullopt;
    const auto& p = *m;
    PendingInvite out;
    auto code = json_read::read_string(*p[0]);
    auto via = read_via(*p[1]);
    auto at = json_read::read_i64(*p[2]);
    if (!code || !via || !at) return std::nullopt;
    out.code = *code;
    out.via = *via;
    out.received_at = *at;
    if (p[3] != nullptr && !p[3]->is_null()) {
        auto refused = json_read::read_string(*p[3]);
        if (!refused) return std::nullopt;
        out.refused_for = *refused;
    }
    return out;
}

}  // namespace

fs::path record_path(const fs::path& app_data) { return app_data / "tarnwick" / "referrals.json"; }

std::optional<ReferralRecord> parse_record(std::string_view text) {
    auto doc = json_read::parse_strict(text);
    if (!doc) return std::nullopt;
    auto m = json_read::members(*doc, {"record ReferralRecord", "record ReferralRecord with 6 elements",
                                       "fewer elements in array"},
                                kRecord);
    if (!m) return std::nullopt;
    const auto& p = *m;
    ReferralRecord r;
    // Only the four optional members may be null.
    if (p[0] != nullptr) {
        auto emails = json_read::read_strings(*p[0]);
        if (!emails) return std::nullopt;
        r.emails = std::move(*emails);
    }
    if (p[1] != nullptr && !p[1]->is_null()) {
        auto v = json_read::read_i64(*p[1]);
        if (!v) return std::nullopt;
        r.last_submitted_at = *v;
    }
    for (int i : {2, 3}) {
        if (p[i] == nullptr || p[i]->is_null()) continue;
        auto v = json_read::read_u64(*p[i]);
        if (!v) return std::nullopt;
        (i == 2 ? r.last_known_activated : r.last_known_joined) = *v;
    }
    if (p[4] != nullptr) {
        if (!p[4]->is_boolean()) return std::nullopt;
        r.reward_notified = p[4]->get<bool>();
    }
    if (p[5] != nullptr && !p[5]->is_null()) {
        auto invite = read_invite(*p[5]);
        if (!invite) return std::nullopt;
        r.pending_invite = std::move(*invite);
    }
    return r;
}

ReferralRecord load_record(const fs::path& app_data) {
    if (app_data.empty()) return {};
    const fs::path file = record_path(app_data);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);  // a failure shows as an unreadable file
    auto text = try_read_file(file);
    if (!text || !text::is_valid_utf8(*text)) return {};
    return parse_record(*text).value_or(ReferralRecord{});
}

nlohmann::ordered_json record_json(const ReferralRecord& r) {
    nlohmann::ordered_json out;
    out["emails"] = r.emails;
    out["last_submitted_at"] = r.last_submitted_at ? nlohmann::ordered_json(*r.last_submitted_at) : nullptr;
    out["last_known_activated"] = r.last_known_activated ? nlohmann::ordered_json(*r.last_known_activated) : nullptr;
    out["last_known_joined"] = r.last_known_joined ? nlohmann::ordered_json(*r.last_known_joined) : nullptr;
    out["reward_notified"] = r.reward_notified;
    if (r.pending_invite) {
        const auto& p = *r.pending_invite;
        nlohmann::ordered_json invite;
        invite["code"] = p.code;
        invite["via"] = p.via == Via::Link ? "link" : "sign_in";
        invite["received_at"] = p.received_at;
        invite["refused_for"] = p.refused_for ? nlohmann::ordered_json(*p.refused_for) : nullptr;
        out["pending_invite"] = std::move(invite);
    } else {
        out["pending_invite"] = nullptr;
    }
    return out;
}

void persist_record(const fs::path& app_data, const ReferralRecord& record) {
    if (app_data.empty()) return;
    const fs::path file = record_path(app_data);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::string text;
    try {
        text = record_json(record).dump(2);
    } catch (const std::exception& e) {
        log::get("tarnwick_lib::referrals").warn("referrals: could not serialise record: {}", e.what());
        return;
    }
    // Replaced whole through a sibling file, so an interrupted write never
    // leaves half a record (which would read as no record at all).
    if (auto w = write_file_atomic(file, text); !w)
        log::get("tarnwick_lib::referrals").warn("referrals: could not persist record: {}", w.error().to_string());
}

void clear_held_invite(const fs::path& app_data) {
    auto r = load_record(app_data);
    if (!r.pending_invite) return;
    r.pending_invite.reset();
    persist_record(app_data, r);
}

std::optional<std::string> normalise_invite_code(std::string_view raw) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
    std::string code(text::trim_ws(raw));
    for (auto& c : code)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (code.size() != 8) return std::nullopt;
    for (char c : code)
        if (kAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    return code;
}

std::string_view via_name(Via via) { return via == Via::Link ? "link" : "sign_in"; }

bool accept_invite_code(const fs::path& app_data, std::string_view raw, Via via, std::int64_t now,
                        const std::function<void(const std::string&, const json&)>& capture) {
    auto code = normalise_invite_code(raw);
    if (!code) {
        log::get("tarnwick_lib::referrals").warn("ignoring malformed invite code via={}", via_name(via));
        return false;
    }
    auto r = load_record(app_data);
    // A code riding on a sign-in callback came from whatever page the
    // browser signed in on, not from a friend's link the user opened: it
    // never replaces an invite already held (still to be claimed), so the
    // friend whose link brought the user keeps the credit.
    if (via == Via::SignIn && r.pending_invite && r.pending_invite->code != *code && !r.pending_invite->refused_for) {
        log::get("tarnwick_lib::referrals")
            .info("invite code on the sign-in callback left aside: an invite received via={} is held",
                  via_name(r.pending_invite->via));
        return true;
    }
    if (!r.pending_invite || r.pending_invite->code != *code) {
        r.pending_invite = PendingInvite{*code, via, now, std::nullopt};
        persist_record(app_data, r);
        if (capture) capture("referral_invite_received", json{{"via", via_name(via)}});
    }
    return true;
}

void register_referral_commands(CommandTable& t, std::function<fs::path()> app_data) {
    register_command(t, "referrals_get", [app_data](const json&, CommandContext&) -> Result<json> {
        auto out = record_json(load_record(app_data ? app_data() : fs::path()));
        out["goal"] = kGoal;
        return json(out);
    });
}

}  // namespace tarnwick::gui::referrals
