#include "gui/handlers/messages.h"

#include <openssl/rand.h>

#include <chrono>

#include "base/log.h"
#include "base/unicode.h"

namespace tarnwick::gui::messages {
namespace {

std::optional<std::string> uuid_v4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

}  // namespace

std::optional<nlohmann::ordered_json> build_message(const std::string& raw, const std::optional<std::string>& source,
                                                    const std::optional<MessageCta>& cta,
                                                    const std::optional<MessageTags>& tags) {
    const std::string text(text::trim_ws(raw));
    if (text.empty()) return std::nullopt;
    auto id = uuid_v4();
    if (!id) return std::nullopt;
    nlohmann::ordered_json m;
    m["id"] = *id;
    m["text"] = text;
    m["source"] = source ? nlohmann::ordered_json(*source) : nullptr;
    m["createdAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (cta) {
        nlohmann::ordered_json c;
        c["label"] = cta->label;
        if (cta->tutorial) c["tutorial"] = *cta->tutorial;
        if (cta->page) c["page"] = *cta->page;
        if (cta->action) c["action"] = *cta->action;
        m["cta"] = c;
    }
    if (tags) {
        nlohmann::ordered_json t = nlohmann::ordered_json::object();
        if (tags->feature_slug) t["feature_slug"] = *tags->feature_slug;
        if (tags->tour_step) t["tour_step"] = *tags->tour_step;
        if (tags->tour_day) t["tour_day"] = *tags->tour_day;
        m["tags"] = t;
    }
    return m;
}

void emit_message(HostServices* host, const std::string& text, const std::optional<std::string>& source,
                  const std::optional<MessageCta>& cta, const std::optional<MessageTags>& tags) {
    auto m = build_message(text, source, cta, tags);
    if (!m || !host) return;
    try {
        // The event carries the members in their order, as JSON text parsed back.
        host->emit("tarnwick:message", nlohmann::json::parse(m->dump()));
    } catch (const std::exception& e) {
        log::get("tarnwick_lib::messages").warn("messages: emit failed: {}", e.what());
    }
}

std::function<void(const std::string&)> health_notifier(HostServices* host) {
    return [host](const std::string& text) { emit_message(host, text, std::string("health")); };
}

}  // namespace tarnwick::gui::messages
