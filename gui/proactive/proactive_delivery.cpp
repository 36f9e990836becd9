#include "gui/proactive/proactive_delivery.h"

#include <limits>
#include <thread>

#include "core/api/nudge_replies.h"
#include "core/api/setting_requests.h"
#include "base/log.h"
#include "base/unicode.h"
#include "gui/client/tool_format.h"

namespace tarnwick::gui::proactive_delivery {
namespace {

const auto& delivery_log() {
    static const auto l = log::get("tarnwick_lib::proactive_delivery");
    return l;
}

constexpr std::chrono::milliseconds kClaimTimeout{15000};

// A string member; a missing key or another type counts as absent.
std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string t(text::trim_ws(*s));
    if (t.empty()) return std::nullopt;
    return t;
}

// The object held as JSON text in `meta_json`; anything else is no meta.
nlohmann::json meta_object(const nlohmann::json& element) {
    auto text = string_member(element, "meta_json");
    if (!text) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

std::optional<std::int64_t> tour_day(const nlohmann::json& meta) {
    auto it = meta.find("tour_day");
    if (it == meta.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

void replace_all(std::string& s, std::string_view what, const std::string& with) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

std::string compose(const std::string& title, const std::string& body) {
    if (!title.empty() && !body.empty()) return "**" + title + "**|||" + body;
    if (!title.empty()) return "**" + title + "**";
    return body;
}

// Whether the failure, or any failure beneath it, is the client not getting
// a connection to the daemon.
bool daemon_unreachable(const client::ClientError& e) {
    return e.transport && *e.transport == client::TransportFailure::Connect;
}

}  // namespace

KeyNames current_key_names(const shortcut_keys::KeyState& keys, const ShortcutChord& chord,
                           std::uint8_t dictation_key) {
    KeyNames out;
    if (keys.modifier_enabled) {
        out.tarnwick_key = client::modifier_key(keys.effective_modifier_key()).label;
    } else if (keys.chord_enabled) {
        client::ShortcutChord c;
        c.win = chord.meta;
        c.ctrl = chord.control;
        c.alt = chord.alt;
        c.shift = chord.shift;
        c.key = chord.key;
        out.tarnwick_key = client::chord_text(c);
    } else {
        out.tarnwick_key = "the Tarnwick key";
    }
    out.dictation_key = client::modifier_key(dictation_key).label;
    return out;
}

std::optional<RenderedNudge> render_nudge(const nlohmann::json& element, const KeyNames& keys) {
    if (!element.is_object()) return std::nullopt;
    auto id = string_member(element, "nudge_id");
    if (!id || id->empty()) return std::nullopt;

    RenderedNudge n;
    n.id = *id;
    n.kind = string_member(element, "kind").value_or("nudge");
    const std::string title(text::trim_ws(string_member(element, "title").value_or("")));
    std::string body(text::trim_ws(string_member(element, "body").value_or("")));
    const nlohmann::json meta = meta_object(element);

    const auto slug = trimmed_nonempty(string_member(meta, "feature_slug"));
    if (auto page = trimmed_nonempty(string_member(meta, "page"))) {
        auto label = trimmed_nonempty(string_member(meta, "cta_label")).value_or("Open in Dashboard");
        n.cta = messages::MessageCta{label, slug, page, std::nullopt};
    } else if (slug) {
        n.cta = messages::MessageCta{"Watch the tutorial", slug, std::nullopt, std::nullopt};
    }

    messages::MessageTags tags;
    tags.feature_slug = string_member(meta, "feature_slug");
    tags.tour_step = string_member(meta, "tour_step");
    tags.tour_day = tour_day(meta);
    if (tags.feature_slug || tags.tour_step || tags.tour_day) n.tags = tags;

    if (n.kind == "feature_release") {
        n.text = compose(title, body);
    } else if (n.kind == "feature_tour") {
        replace_all(body, "{tarnwick_key}", keys.tarnwick_key);
        replace_all(body, "{dictation_key}", keys.dictation_key);
        n.text = compose(title, body);
    } else {
        n.text = body.empty() ? title : body;
    }
    if (n.text.empty()) return std::nullopt;
    return n;
}

client::ClientResult<client::McpClient> Delivery::connect() {
    auto c = deps_.connect();
    if (c) c->keep_proof(proof_);
    return c;
}

void Delivery::arm_tour() {
    auto c = connect();
    if (!c) return;  // tried again next cycle
    auto r = c->post_json(api::routes::post_feature_tour_arm, nlohmann::json::object(), kClaimTimeout);
    if (!r) {
        delivery_log().debug("proactive delivery: feature tour arm deferred error={}", r.error().message);
        return;
    }
    armed_ = true;
    if (r->is_object()) {
        auto it = r->find("newly_armed");
        if (it != r->end() && it->is_boolean() && it->get<bool>())
            delivery_log().info("proactive delivery: feature tour armed");
    }
}

void Delivery::deliver_one(const client::McpClient& c, const nlohmann::json& element) {
    auto n = render_nudge(element, deps_.key_names ? deps_.key_names() : KeyNames{});
    if (!n) return;
    auto claim = c.post_json(api::routes::post_nudges_mark_seen, api::record_to_json(api::NudgeSeenRequest{n->id, n->text}), kClaimTimeout);
    if (!claim) {
        delivery_log().warn("proactive delivery: could not claim nudge before delivery: {}", claim.error().message);
        return;
    }
    if (!api::record_from_reply<api::NudgeClaimedReply>(*claim).claimed) {
        delivery_log().debug("proactive delivery: nudge already claimed kind={} id={}", n->kind, n->id);
        return;
    }
    delivery_log().info("proactive delivery: sending nudge kind={} id={}", n->kind, n->id);
    if (deps_.deliver) deps_.deliver(*n);
}

void Delivery::run_cycle() {
    if (!deps_.onboarding_complete() || !deps_.signed_in_at_launch()) return;
    if (deps_.can_show && !deps_.can_show()) return;
    if (!armed_) arm_tour();

    auto c = connect();
    auto reply = c ? c->get_json(api::routes::get_nudges_ready_unseen) : client::ClientResult<nlohmann::json>(std::unexpected(c.error()));
    if (!reply) {
        if (daemon_unreachable(reply.error())) {
            auto count = failures_.load();
            if (count < std::numeric_limits<std::uint32_t>::max()) failures_ = ++count;
            if (count == 1 || count % 10 == 0)
                delivery_log().debug("proactive delivery: daemon unavailable error={} count={}",
                                     reply.error().message, count);
        } else {
            delivery_log().warn("proactive delivery poll failed: {}", reply.error().message);
        }
        return;
    }
    if (reply->is_object()) {
        auto it = reply->find("nudges");
        if (it != reply->end() && it->is_array())
            for (const auto& element : *it) deliver_one(*c, element);
    }
    if (auto count = failures_.exchange(0); count != 0)
        delivery_log().debug("proactive delivery: daemon poll recovered count={}", count);
}

void start(Workers& workers, Deps deps) {
    workers.spawn("nudge delivery", [d = std::make_shared<Delivery>(std::move(deps))](std::stop_token st) {
        if (!sleep_unless_stopped(st, kFirstCycle)) return;
        do {
            d->run_cycle();
        } while (sleep_unless_stopped(st, kBetweenCycles));
    });
}

}  // namespace tarnwick::gui::proactive_delivery
