// Routes one message from a page to its command and the answer back.
//
// A page posts `{"id": ..., "cmd": name, "args": {...}}`. The dispatcher
// checks the window's grants, finds the handler, runs it on a worker thread
// (never on the thread that delivered the message) and calls the reply
// function once with (id, ok, value): the handler's JSON result, or the
// error text when it failed. Every message that carries an id is answered
// exactly once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "gui/commands/command.h"
#include "gui/commands/grants.h"

namespace tarnwick::gui {

class Dispatcher {
public:
    // Called on a worker thread; the host moves it to its main loop.
    using Reply = std::function<void(const nlohmann::json& id, bool ok, const nlohmann::json& value)>;

    Dispatcher(const CommandTable& table, Grants grants, HostServices* host, std::size_t workers = 4);
    ~Dispatcher();  // waits for running handlers
    // Ends the pool: the handlers running finish, the ones not begun are
    // dropped unanswered (their pages are going). Its owner calls it before
    // anything those handlers reach goes away.
    void stop();
    bool stopping() const;
    // The first half of a stop, for an owner that must keep its own thread
    // answering meanwhile: the handlers not begun are dropped from now on,
    // and `busy` says whether one is still running. A handler may wait on
    // the owner's thread (a window call on the main loop), so an owner that
    // went straight to `stop` from that thread would wait for it for good.
    void refuse_new();
    bool busy() const;
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Takes one raw message from the page of `window_label`. Returns at once.
    void dispatch(std::string_view window_label, std::string_view message, Reply reply);
    // Same, for a message already split into its parts.
    void dispatch(std::string window_label, nlohmann::json id, std::string command, nlohmann::json args, Reply reply);

    // Text of the refusals the dispatcher itself makes.
    static std::string not_found_error(std::string_view command);
    static std::string not_granted_error(std::string_view command, std::string_view window_label);
    // The text a page gets for a failed command: a daemon's error reply
    // reads as the sentence it carries ({"error": "..."}), never as the raw
    // status line and body.
    static std::string page_error_text(const Error& e);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::gui
