#include "daemon/app/telemetry.h"

#include <sys/utsname.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <toml++/toml.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "core/net/http.h"

namespace fs = std::filesystem;

namespace tarnwick::telemetry {

namespace {

// At most this many events waiting or sending; beyond it events are
// dropped, so a storm of warnings cannot pile up.
constexpr std::size_t kMaxInFlight = 16;

void post(const Settings& s, const std::string& body) {
    std::string url = s.host;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/i/v0/e/";
    net::Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.timeout);
    (void)net::perform(r);  // analytics are best effort: a lost event is not reported
}

std::string uuid_v4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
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

std::string distinct_id(const fs::path& file) {
    if (auto text = read_file(file)) {
        auto id = trim(*text);
        if (!id.empty()) return id;
    }
    auto id = uuid_v4();
    (void)write_file_atomic(file, id);
    return id;
}

std::string event_body(std::string_view project_key, std::string_view event, std::string_view distinct,
                       const Properties& properties) {
    nlohmann::json props = nlohmann::json::object();
    for (const auto& [k, v] : properties) props[k] = v;
    props["$lib"] = "tarnwick_d";
    nlohmann::json body = {
        {"api_key", project_key},
        {"event", event},
        {"distinct_id", distinct},
        {"properties", props},
    };
    return body.dump();
}

Client::~Client() { stop(); }

bool Client::configure(Settings settings) {
    std::lock_guard lock(mu_);
    if (settings.host.empty() || settings.project_key.empty()) {
        settings_.reset();
        return false;
    }
    distinct_ = settings.id_file.empty() ? uuid_v4() : distinct_id(settings.id_file);
    settings_ = std::move(settings);
    return true;
}

bool Client::enabled() const {
    std::lock_guard lock(mu_);
    return settings_.has_value();
}

void Client::capture(std::string_view event, Properties properties) {
    std::lock_guard lock(mu_);
    if (!settings_ || stopping_ || queue_.size() + (sending_ ? 1 : 0) >= kMaxInFlight) return;
    if (!sender_.joinable()) {
        try {
            sender_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return;
        }
    }
    queue_.push_back({*settings_, event_body(settings_->project_key, event, distinct_, properties)});
    wake_.notify_one();
}

void Client::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        sending_ = true;
        lock.unlock();
        post(job.settings, job.body);
        lock.lock();
        sending_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    queue_.clear();
    idle_.notify_all();
}

bool Client::drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return queue_.empty() && !sending_; });
}

void Client::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

std::string scrub_message(std::string_view message) {
    static constexpr std::string_view stops[] = {": ", " (", "=", "\"", "'", "{", "\n", "\r", "`"};
    size_t cut = message.size();
    for (auto stop : stops) cut = std::min(cut, message.find(stop));
    std::string_view head = message.substr(0, std::min<size_t>(cut, 200));
    // Never cut a UTF-8 sequence in half.
    while (!head.empty() && (static_cast<unsigned char>(head.back()) & 0xC0) == 0x80) head.remove_suffix(1);
    if (!head.empty() && static_cast<unsigned char>(head.back()) >= 0xC0) head.remove_suffix(1);
    return trim(head);
}

void Client::install_error_output() {
    std::string os;
    {
        std::lock_guard lock(mu_);
        if (!settings_) return;
        os = settings_->os;
    }
    std::weak_ptr<Client> weak = weak_from_this();
    log::set_event_hook(log::Level::warn, [weak, os](log::Level level, std::string_view target,
                                                    std::string_view message) {
        auto self = weak.lock();
        if (!self) return;
        self->capture("$exception", {{"$exception_type", std::string(log::level_name(level))},
                                     {"$exception_message", scrub_message(message)},
                                     {"target", std::string(target)},
                                     {"os", os}});
    });
}

}  // namespace tarnwick::telemetry
