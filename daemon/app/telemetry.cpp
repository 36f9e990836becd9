#include "daemon/app/telemetry.h"

#include <sys/utsname.h>

#include <charconv>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/account/analytics_id.h"
#include "core/net/http.h"
#include "core/privacy/redact.h"
#include "daemon/app/version.h"
#include "base/thread_name.h"

namespace fs = std::filesystem;

namespace tarnwick::telemetry {

namespace {

// At most this many events waiting or sending; beyond it events are
// dropped, so a storm of errors or a dead service cannot pile up.
constexpr std::size_t kMaxInFlight = 16;

// Log targets of the code an event send runs through: their errors are
// never reported, so a failing send cannot report itself.
constexpr std::string_view kSendPathTargets[] = {"tarnwick_core::net", "tarnwick_d::telemetry"};

// How the error output names itself as the source of an exception.
constexpr std::string_view kMechanism = "tarnwick_log_error";

void post(const Settings& s, const std::string& body, const std::atomic<bool>& abandon) {
    std::string url = s.host;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/i/v0/e/";
    net::Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.timeout);
    // At exit a send still running after the drain is given up, so a peer
    // that never answers cannot hold the daemon's exit for the time-out.
    r.cancelled = [&abandon] { return abandon.load(); };
    (void)net::perform(r);  // analytics are best effort: a lost event is not reported
}

std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The three numbers of the daemon's version ("0.1.69").
std::array<int, 3> version_parts(std::string_view v) {
    std::array<int, 3> out{};
    for (auto& part : out) {
        auto dot = v.find('.');
        auto piece = v.substr(0, dot);
        std::from_chars(piece.data(), piece.data() + piece.size(), part);
        v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    }
    return out;
}

const redact::Redactor& secret_mask() {
    return *redact::Redactor::shared(true);
}

}  // namespace

std::pair<std::string, std::string> read_analytics_keys(const fs::path& config_file) {
    try {
        auto table = toml::parse_file(config_file.string());
        return {table["analytics_host"].value_or(std::string()),
                table["analytics_project_key"].value_or(std::string())};
    } catch (...) {
        return {};
    }
}

std::string os_description() {
    utsname u{};
    if (uname(&u) != 0 || u.release[0] == '\0') return "linux";
    return fmt::format("linux {}", u.release);
}

std::string event_body(std::string_view project_key, std::string_view event, std::string_view distinct,
                       const nlohmann::json& properties, std::string_view os) {
    nlohmann::json props = properties.is_object() ? properties : nlohmann::json::object();
    props["app_version"] = app::kVersion;
    props["os"] = os;
    const auto v = version_parts(app::kVersion);
    props["$lib"] = "tarnwick_d";
    props["$lib_version"] = app::kVersion;
    props["$lib_version__major"] = v[0];
    props["$lib_version__minor"] = v[1];
    props["$lib_version__patch"] = v[2];
    nlohmann::ordered_json body;
    body["api_key"] = project_key;
    body["event"] = event;
    body["$distinct_id"] = distinct;
    body["properties"] = props;
    body["timestamp"] = nullptr;
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Client::~Client() { stop(); }

bool Client::configure(Settings settings) {
    MutexLock lock(mu_);
    {
        WriterLock id_lock(id_mu_);
        id_cache_.reset();
    }
    if (settings.host.empty() || settings.project_key.empty()) {
        settings_.reset();
        return false;
    }
    settings_ = std::move(settings);
    return true;
}

bool Client::enabled() const {
    MutexLock lock(mu_);
    return settings_.has_value();
}

std::chrono::steady_clock::time_point Client::now() const {
    SteadyClock clock;
    {
        MutexLock lock(mu_);
        if (settings_) clock = settings_->clock;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
}

std::string Client::distinct_id() {
    fs::path file;
    {
        MutexLock lock(mu_);
        if (!settings_) return {};
        file = settings_->id_file;
    }
    const auto at = now();
    {
        ReaderLock lock(id_mu_);
        // An instant in the future (a clock that went back) counts as fresh.
        if (id_cache_ && at - id_cache_->second < kIdRefresh) return id_cache_->first;
    }
    // The file is read outside the lock: a slow disk holds up nobody who
    // finds a fresh id.
    // A failed write costs only the id's stability across launches; the
    // daemon reads the file again within a minute.
    std::string id = analytics::load_or_create_id(file).id;
    WriterLock lock(id_mu_);
    id_cache_ = std::make_pair(id, at);
    return id;
}

void Client::capture(std::string_view event, const Properties& properties) {
    if (!enabled()) return;
    nlohmann::json props = nlohmann::json::object();
    for (const auto& [k, v] : properties) props[k] = text::from_utf8_lossy(v);
    enqueue(event, std::move(props));
}

void Client::enqueue(std::string_view event, nlohmann::json properties) {
    const std::string distinct = distinct_id();
    MutexLock lock(mu_);
    if (!settings_ || stopping_ || queue_.size() + (sending_ ? 1 : 0) >= kMaxInFlight) return;
    if (!sender_.joinable()) {
        try {
            sender_ = std::thread([this] {
                name_this_thread("telemetry");
                run();
            });
        } catch (const std::system_error&) {
            return;
        }
    }
    queue_.push_back({*settings_, event_body(settings_->project_key, event, distinct, properties, settings_->os)});
    wake_.notify_one();
}

void Client::report_error(std::string_view target, std::string_view message, std::string_view source) {
    if (!enabled()) return;
    for (auto prefix : kSendPathTargets)
        if (target.starts_with(prefix)) return;
    // Only the fixed text before the first value, with any secret shape
    // masked, leaves the machine.
    const std::string text = redact::redact_text(secret_mask(), scrub_message(message));
    // Without a source line the target and the fixed text stand for the
    // place that logged.
    std::string fingerprint = std::string(target) + '\x1f' + (source.empty() ? text : std::string(source));
    const auto at = now();
    {
        MutexLock lock(fingerprints_mu_);
        std::erase_if(fingerprints_, [&](const auto& e) { return e.second <= at && at - e.second >= kExceptionRepeat; });
        // A dropped repeat does not renew the entry.
        if (!fingerprints_.emplace(std::move(fingerprint), at).second) return;
    }
    const std::string type(target);
    nlohmann::json props = nlohmann::json::object();
    props["$exception_list"] = nlohmann::json::array(
        {{{"type", type}, {"value", text}, {"mechanism", {{"synthetic", false}, {"type", kMechanism}}}}});
    props["$exception_type"] = type;
    props["$exception_message"] = text;
    if (!source.empty()) {
        props["$exception_source"] = std::string(source);
        props["location"] = std::string(source);
    }
    props["target"] = type;
    props["message"] = text;
    enqueue("$exception", std::move(props));
}

void Client::run() {
    MutexLock lock(mu_);
    for (;;) {
        wake_.wait(mu_, [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        sending_ = true;
        lock.unlock();
        post(job.settings, job.body, abandon_);
        lock.lock();
        sending_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    queue_.clear();
    idle_.notify_all();
}

bool Client::drain(std::chrono::milliseconds limit) {
    MutexLock lock(mu_);
    return idle_.wait_for(mu_, limit, [&]() REQUIRES(mu_) { return queue_.empty() && !sending_; });
}

bool Client::drain_and_stop(std::chrono::milliseconds limit) {
    const bool done = drain(limit);
    abandon_.store(true);
    stop();
    return done;
}

void Client::stop() {
    {
        MutexLock lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

std::string scrub_message(std::string_view message) {
    static constexpr std::string_view stops[] = {": ", " (", "=", "\"", "'", "{", "\n", "\r", "`"};
    size_t cut = message.size();
    for (auto stop : stops) cut = std::min(cut, message.find(stop));
    cut = std::min<size_t>(cut, 200);
    // Never cut a UTF-8 sequence in half: a cut before a continuation byte
    // moves back to the start of its character.
    while (cut > 0 && cut < message.size() && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    return trim(message.substr(0, cut));
}

void Client::install_error_output() {
    if (!enabled()) return;
    std::weak_ptr<Client> weak = weak_from_this();
    log::set_event_hook(log::Level::warn, [weak](log::Level level, std::string_view target, std::string_view message,
                                                 std::string_view source) {
        if (level < log::Level::warn) return;
        if (auto self = weak.lock()) self->report_error(target, message, source);
    });
}

}  // namespace tarnwick::telemetry
