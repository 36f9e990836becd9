// The element readers of the two chat exports: ChatGPT keeps each
// conversation as a tree of message nodes and names its current leaf; Claude
// keeps a flat list of messages.
#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "daemon/import/scan.h"

namespace tarnwick::import {

namespace {

using json = nlohmann::json;

const json* member(const json& o, const char* name) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(name);
    return it == o.end() ? nullptr : &*it;
}

// The id of the first present member of the two: its text when a string,
// else the fallback "conv-{position}".
std::string conversation_id(const json& e, const char* first, const char* second, std::uint64_t position) {
    const json* v = member(e, first);
    if (!v) v = member(e, second);
    if (v && v->is_string()) return v->get<std::string>();
    return "conv-" + std::to_string(position);
}

std::optional<std::string> trimmed_text(const json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    const auto t = text::trim_ws(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::int64_t time_of(const json* v) {
    if (!v) return 0;
    return parse_timestamp(*v).value_or(0);
}

void finish(ScanContext& ctx, ImportedConversation&& c) {
    if (c.turns.empty())
        ++ctx.skipped;
    else
        ctx.emit(std::move(c));
    ++ctx.position;
}

}  // namespace

void read_chatgpt_conversation(json&& element, ScanContext& ctx) {
    const json* mapping = member(element, "mapping");
    if (!mapping || !mapping->is_object()) {
        ++ctx.skipped;
        ++ctx.position;
        return;
    }
    const std::size_t n = mapping->size();
    ImportedConversation conv;
    conv.created_at = time_of(member(element, "create_time"));
    conv.id = conversation_id(element, "conversation_id", "id", ctx.position);
    conv.title = trimmed_text(member(element, "title"));

    // The chain of node ids, oldest first, bounded by n + 2 steps so that
    // cyclic links end the walk.
    std::vector<std::string> chain;
    const json* current = member(element, "current_node");
    if (current && current->is_string()) {
        std::string id = current->get<std::string>();
        for (std::size_t steps = 0;; ++steps) {
            if (steps > n + 1) break;
            chain.push_back(id);
            auto it = mapping->find(id);
            if (it == mapping->end() || !it->is_object()) break;
            const json* parent = member(*it, "parent");
            if (!parent || !parent->is_string()) break;
            id = parent->get<std::string>();
        }
        std::reverse(chain.begin(), chain.end());
    } else {
        std::optional<std::string> root;
        for (auto it = mapping->begin(); it != mapping->end(); ++it) {  // keys in byte order
            const json* parent = member(*it, "parent");
            if (!it->is_object() || !parent || parent->is_null()) {
                root = it.key();
                break;
            }
        }
        if (!root) {
            ++ctx.skipped;
            ++ctx.position;
            return;
        }
        std::string id = *root;
        for (std::size_t steps = 0;; ++steps) {
            if (steps > n + 1) break;
            chain.push_back(id);
            auto it = mapping->find(id);
            if (it == mapping->end() || !it->is_object()) break;
            const json* children = member(*it, "children");
            if (!children || !children->is_array() || children->empty() || !children->back().is_string()) break;
            id = children->back().get<std::string>();
        }
    }

    for (const auto& id : chain) {
        auto it = mapping->find(id);
        if (it == mapping->end() || !it->is_object()) continue;
        const json* msg = member(*it, "message");
        if (!msg || !msg->is_object() || msg->empty()) continue;
        const json* author = member(*msg, "author");
        const json* role_v = author ? member(*author, "role") : nullptr;
        if (!role_v || !role_v->is_string()) continue;
        auto role = normalize_role(role_v->get_ref<const std::string&>());
        if (!role) continue;
        if (const json* meta = member(*msg, "metadata")) {
            const json* hidden = member(*meta, "is_visually_hidden_from_conversation");
            if (hidden && hidden->is_boolean() && hidden->get<bool>()) continue;
        }
        const json* content = member(*msg, "content");
        if (!content || !content->is_object() || content->empty()) continue;
        std::optional<std::string> text;
        if (const json* parts = member(*content, "parts")) text = content_text(*parts);
        if (!text) text = trimmed_text(member(*content, "text"));
        if (!text) continue;
        conv.turns.push_back({std::string(*role), std::move(*text), time_of(member(*msg, "create_time"))});
    }
    finish(ctx, std::move(conv));
}

void read_claude_conversation(json&& element, ScanContext& ctx) {
    const json* messages = member(element, "chat_messages");
    if (!messages || !messages->is_array()) {
        ++ctx.skipped;
        ++ctx.position;
        return;
    }
    ImportedConversation conv;
    conv.id = conversation_id(element, "uuid", "id", ctx.position);
    if (const json* name = member(element, "name"))
        conv.title = trimmed_text(name);
    else
        conv.title = trimmed_text(member(element, "title"));
    conv.created_at = time_of(member(element, "created_at"));
    for (const auto& m : *messages) {
        if (!m.is_object() || m.empty()) continue;
        const json* who = member(m, "sender");
        if (!who) who = member(m, "role");
        if (!who || !who->is_string()) continue;
        auto role = normalize_role(who->get_ref<const std::string&>());
        if (!role) continue;
        std::optional<std::string> text = trimmed_text(member(m, "text"));
        if (!text) {
            const json* content = member(m, "content");
            if (content) text = content_text(*content);
        }
        if (!text) continue;
        conv.turns.push_back({std::string(*role), std::move(*text), time_of(member(m, "created_at"))});
    }
    finish(ctx, std::move(conv));
}

}  // namespace tarnwick::import
