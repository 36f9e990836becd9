#include "gui/commands/dispatcher.h"

#include <atomic>
#include <cctype>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace tarnwick::gui {

namespace {
const auto& dispatcher_log() {
    static const auto l = log::get("tarnwick_lib::commands");
    return l;
}
}  // namespace

struct Dispatcher::Impl {
    const CommandTable& table;
    Grants grants;
    HostServices* host;
    boost::asio::thread_pool pool;
    std::atomic<bool> stopping{false};
    std::atomic<int> running{0};
    Impl(const CommandTable& t, Grants g, HostServices* h, std::size_t n)
        : table(t), grants(std::move(g)), host(h), pool(n == 0 ? 1 : n) {}
};

Dispatcher::Dispatcher(const CommandTable& table, Grants grants, HostServices* host, std::size_t workers)
    : impl_(std::make_unique<Impl>(table, std::move(grants), host, workers)) {}

Dispatcher::~Dispatcher() { impl_->pool.join(); }

bool Dispatcher::stopping() const { return impl_->stopping.load(); }

void Dispatcher::refuse_new() { impl_->stopping = true; }

bool Dispatcher::busy() const { return impl_->running.load() > 0; }

void Dispatcher::stop() {
    impl_->stopping = true;
    impl_->pool.stop();
    impl_->pool.join();
}

std::string Dispatcher::not_found_error(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

std::string Dispatcher::page_error_text(const Error& e) {
    std::string text = e.to_string();
    // "daemon <code> <reason>: <body>", possibly after the contexts.
    for (std::size_t at = text.find("daemon "); at != std::string::npos; at = text.find("daemon ", at + 1)) {
        const std::size_t code = at + 7;
        if (code + 3 > text.size() || !std::isdigit(static_cast<unsigned char>(text[code])) ||
            !std::isdigit(static_cast<unsigned char>(text[code + 1])) ||
            !std::isdigit(static_cast<unsigned char>(text[code + 2])))
            continue;
        const std::size_t colon = text.find(": ", code);
        if (colon == std::string::npos) continue;
        const auto body = nlohmann::json::parse(text.substr(colon + 2), nullptr, false);
        std::string sentence;
        if (body.is_object())
            if (auto m = body.find("error"); m != body.end() && m->is_string()) sentence = m->get<std::string>();
        if (sentence.empty())
            sentence = text[code] == '5' ? "Tarnwick's background service could not do this just now."
                                         : "Tarnwick's background service refused this request.";
        return text.substr(0, at) + sentence;
    }
    return text;
}

std::string Dispatcher::not_granted_error(std::string_view command, std::string_view window_label) {
    return fmt::format("Command {} not allowed in window {}", command, window_label);
}

void Dispatcher::dispatch(std::string_view window_label, std::string_view message, Reply reply) {
    auto msg = nlohmann::json::parse(message, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("id")) {
        // Without an id there is no promise to answer.
        dispatcher_log().warn("commands: dropped a malformed message from window {}", window_label);
        return;
    }
    nlohmann::json id = msg["id"];
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) {
        reply(id, false, "invalid command message: `cmd` must be a string");
        return;
    }
    nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
    dispatch(std::string(window_label), std::move(id), cmd->get<std::string>(), std::move(args), std::move(reply));
}

void Dispatcher::dispatch(std::string window_label, nlohmann::json id, std::string command, nlohmann::json args,
                          Reply reply) {
    const CommandHandler* handler = impl_->table.find(command);
    if (handler == nullptr) {
        reply(id, false, not_found_error(command));
        return;
    }
    if (!impl_->grants.allows(window_label, command)) {
        dispatcher_log().warn("commands: refused {} from window {}", command, window_label);
        reply(id, false, not_granted_error(command, window_label));
        return;
    }
    boost::asio::post(impl_->pool, [this, handler, label = std::move(window_label), id = std::move(id),
                                    command = std::move(command), args = std::move(args),
                                    reply = std::move(reply)]() mutable {
        // Counted before the stop is looked at: an owner that refused new
        // handlers and then sees none running has none left to come.
        ++impl_->running;
        struct Ran {
            std::atomic<int>& n;
            ~Ran() { --n; }
        } ran{impl_->running};
        if (impl_->stopping) return;
        CommandContext ctx{command, label, impl_->host};
        Result<nlohmann::json> r = fail("command failed");
        try {
            r = (*handler)(args, ctx);
        } catch (const std::exception& e) {
            // A throwing handler is a bug; the page still gets its answer.
            dispatcher_log().error("commands: {} threw: {}", command, e.what());
            r = fail(e.what());
        }
        if (r)
            reply(id, true, *r);
        else
            reply(id, false, page_error_text(r.error()));
    });
}

}  // namespace tarnwick::gui
