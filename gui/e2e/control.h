// The test-control listener: in end-to-end test mode the desktop program
// serves a small HTTP/1.1 endpoint on 127.0.0.1 through which a test harness
// observes the running program (its health, lifecycle, dictation and
// aquarium documents, the recorded outcomes, the guide window) and makes it
// do what a user would (tap the rewrite key, open the chat, post an in-app
// message). One request per connection, one JSON answer, then the
// connection closes. It exists only in test mode and binds loopback only,
// and it has the API server's gates: a request must name this machine as
// its Host, carry no Origin (a web page's requests always do) and present
// the bearer token the program wrote to its own token file at start, so a
// page in a browser cannot drive the program even in test mode.
//
// A feature whose operations the harness drives or observes adds its own
// rows through `ControlDeps::routes` (see `RouteTable`); a route whose
// feature is not wired is absent and answers 404 like any unknown path.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/workers.h"
#include "gui/e2e/handlers.h"
#include "gui/commands/command.h"
#include "gui/shell/analytics_commands.h"

namespace tarnwick::gui::e2e {

inline constexpr std::uint16_t kDefaultControlPort = 3399;

// The port of TARNWICK_E2E_CONTROL_PORT: trimmed, one leading '+', decimal
// digits within 16 bits; anything else (or no value) is 3399. 0 asks the
// system for a free port.
std::uint16_t control_port(const std::optional<std::string>& value);

struct ControlRequest {
    std::string method;
    std::string path;   // the target up to its first '?'
    std::string query;  // after it, never decoded
    std::string body;
    // The headers the gates read, when present.
    std::optional<std::string> host, origin, authorization;
};

struct ControlResponse {
    std::uint16_t status = 200;
    nlohmann::json body;
};

// The token file's name, in the data folder beside the API token.
inline constexpr const char* kControlTokenFile = "e2e-control-token";
std::filesystem::path control_token_path();

// The gates, in order: a Host that is not this machine (127.0.0.1,
// localhost or [::1], any port) and any Origin get 403, a missing or wrong
// bearer token 401; nothing when the request may be answered.
std::optional<ControlResponse> refuse(const ControlRequest& request, std::string_view token);

// Reads one request from a connected socket. Errors: "connection closed
// before headers", "headers too large", or the socket's own text.
Result<ControlRequest> read_request(int fd);
// Writes the status line, the JSON headers and the compact body.
Result<void> write_response(int fd, const ControlResponse& response);

using RouteHandler = std::function<ControlResponse(const ControlRequest&)>;

// Rows a feature adds: exact method ("GET" or "POST") and exact path. A row
// added for a path the listener already serves replaces it.
class RouteTable {
public:
    void add(std::string method, std::string path, RouteHandler handler);
    const RouteHandler* find(const std::string& method, const std::string& path) const;

private:
    std::map<std::pair<std::string, std::string>, RouteHandler> rows_;
};

// Parses the request's body into `out`; when it is not JSON, the 400 reply
// "bad json: " with the parser's description.
std::optional<ControlResponse> json_body(const ControlRequest& request, nlohmann::json& out);

// What the documents and routes read of the running program. Every member
// may be left empty: a counter then reads 0, a document value null, and a
// route that needs it is absent.
struct ControlDeps {
    // Events to the pages ("/emit", "/message").
    HostServices* host = nullptr;
    std::function<bool()> onboarding_done;
    // The first-run record as stored.
    std::function<nlohmann::json()> onboarding_record;
    // Whether the window with this label is visible; nothing when it does
    // not exist.
    std::function<std::optional<bool>(const std::string&)> window_visible;
    // The health supervisor's report.
    std::function<nlohmann::json()> health_report;
    // The daemon's accessibility answer {"trusted", "working"}; nothing when
    // it cannot be had within 3 seconds.
    std::function<std::optional<nlohmann::json>()> daemon_accessibility;
    std::shared_ptr<ObservationSlot> observations;
    // The finished inline rewrite sessions of this run ("/inline", and
    // "/outcomes" by their "seq").
    std::function<nlohmann::json()> inline_sessions;
    // Whether the rewrite key's poller follows the keys ("/inline"'s
    // "key_poll"): a press before then is not seen.
    std::function<bool()> rewrite_key_poll;
    // The field quib's state ("/quib"): shown, centre, size, rewrite running.
    std::function<nlohmann::json()> quib_snapshot;
    // The latest rewrite prompt ({seq, user_text}) when its number is
    // greater than the one given.
    std::function<std::optional<nlohmann::json>(std::uint64_t since)> prompt_since;

    // Counters of the health document.
    std::function<std::uint64_t()> taps_seen, suppressed_releases, last_seq, last_prompt_seq, deliveries_in_progress;
    // Whether the aquarium runs in this program; its test snapshot and saved
    // dock position (null when none).
    std::function<bool()> aquarium_installed;
    std::function<nlohmann::json()> aquarium_snapshot;
    std::function<nlohmann::json()> aquarium_dock;
    // The companion panel: its position's name, whether its position picker
    // is open, and opening it (with an attachment, or prefilled).
    std::function<std::string()> panel_position;
    std::function<bool()> position_picking;
    std::function<void(const std::optional<std::string>& attachment, const std::string& source)> open_chat;
    std::function<void(const std::string& text, const std::string& source)> open_chat_prefill;
    // An in-app message posted as the program posts its own ("/message/post"):
    // held until a page shows it, and loading the chat panel's page.
    std::function<void(const std::string& text, const std::string& source)> post_message;
    // One tap of the inline rewrite key, as from the user.
    std::function<void(const std::string& source)> rewrite_tap;
    // An edit-mode rewrite of the focused field with this instruction,
    // started in the background ("/edit").
    std::function<void(const std::string& instruction)> edit_rewrite;
    // The onboarding guide shown or hidden with a message ("/guide"); the
    // visibility applied.
    std::function<bool(const nlohmann::json& body)> guide_show;
    // Dictation: the switch, and the pipeline's state {"ws", "active"} (both
    // null when it holds no link and no recording).
    std::function<bool()> dictation_enabled;
    std::function<void(bool)> set_dictation_enabled;
    std::function<nlohmann::json()> dictation_pipeline;
    std::function<std::uint64_t()> dictation_last_event;
    // How many times the switch was set (the pages send the stored choice
    // at start).
    std::function<std::uint64_t()> dictation_times_set;
    // The onboarding guide's window and its recorded clicks and choices.
    std::shared_ptr<const GuideEvents> guide_events;
    GuideWindow guide_window;
    // Rows added by features.
    RouteTable routes;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

nlohmann::json health_document(const ControlDeps& deps);
nlohmann::json lifecycle_document(const ControlDeps& deps);
nlohmann::json dictation_document(const ControlDeps& deps);
nlohmann::json aquarium_document(const ControlDeps& deps);
// {"active", "current" (the position's name), "top_inset": 0.0}.
nlohmann::json position_pick_state(bool active, const std::string& position);

// Answers one request: the observation documents, then the routes; a method
// and path that match nothing get 404 {"error": "no such route"}.
ControlResponse route(const ControlRequest& request, const ControlDeps& deps);

class ControlListener {
public:
    // Binds 127.0.0.1:`port` and serves every connection that passes the
    // gates with `token` on a thread of its own. Fails with the socket's
    // error (logged by the caller).
    static Result<std::unique_ptr<ControlListener>> start(std::uint16_t port, std::shared_ptr<const ControlDeps> deps,
                                                          std::string token);
    ~ControlListener();

    // The port actually bound (differs from the asked one for 0).
    std::uint16_t port() const { return port_; }

private:
    ControlListener() = default;
    void accept_loop();

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<const ControlDeps> deps_;
    std::string token_;
    // One job per connection; joined before the listener goes.
    Workers connections_{"e2e control"};
    std::thread acceptor_;
};

// In test mode: the listener on the port of TARNWICK_E2E_CONTROL_PORT, for
// as long as the caller keeps it, with a fresh token written (0600) to the
// token file first; a failure to write the token or to bind is logged and
// the program goes on without it (null).
std::unique_ptr<ControlListener> serve_control(std::shared_ptr<const ControlDeps> deps);

}  // namespace tarnwick::gui::e2e
