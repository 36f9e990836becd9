#include "gui/transcription/link_wire.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>

#include <openssl/evp.h>
#include <utf8proc.h>

#include "base/log.h"
#include "base/unicode.h"

namespace tarnwick::gui::transcription::ws {

namespace {

const auto& wire_log() {
    static const auto l = log::get("tarnwick_lib::transcription::ws");
    return l;
}

std::string strip_prefix(std::string_view s, std::string_view prefix) {
    return std::string(s.substr(prefix.size()));
}

}  // namespace

std::optional<RealtimeTarget> build_target(std::string_view gateway_base, std::string_view deployment,
                                           std::uint16_t test_port, std::string* error) {
    std::string socket_base;
    if (gateway_base.starts_with("https://")) {
        socket_base = "wss://" + strip_prefix(gateway_base, "https://");
    } else if (gateway_base.starts_with("http://")) {
        socket_base = "ws://" + strip_prefix(gateway_base, "http://");
    } else if (test_port == 0) {
        if (error) *error = "unrecognised gateway scheme in " + std::string(gateway_base);
        return std::nullopt;
    }
    RealtimeTarget t;
    t.gateway_base = std::string(gateway_base);
    t.deployment = std::string(deployment);
    if (test_port != 0) {
        socket_base = "ws://127.0.0.1:" + std::to_string(test_port);
        t.e2e = true;
    }
    t.url = socket_base + "/openai/v1/realtime?intent=transcription";
    return t;
}

std::string deployment_name() {
    const char* v = std::getenv("AZURE_REALTIME_DEPLOYMENT");
    if (v && text::is_valid_utf8(v)) return v;
    return std::string(kDefaultDeployment);
}

bool PromptGate::allowed(std::string_view deployment) const {
    if (text::to_lower_ascii(deployment).find("whisper") != std::string::npos) return false;
    return supported_.load();
}

nlohmann::json session_update(std::string_view deployment, const std::optional<std::string>& prompt) {
    nlohmann::json transcription = {{"model", std::string(deployment)}};
    if (prompt) transcription["prompt"] = *prompt;
    return {
        {"type", "session.update"},
        {"session",
         {{"type", "transcription"},
          {"audio",
           {{"input",
             {{"format", {{"type", "audio/pcm"}, {"rate", 24000}}},
              {"transcription", std::move(transcription)},
              {"turn_detection", nullptr}}}}}}},
    };
}

std::string wire_text(const nlohmann::json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encode_samples(std::span<const std::int16_t> samples) {
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

std::string append_message(std::span<const std::int16_t> samples) {
    std::string out = R"({"audio":")";
    out += encode_samples(samples);
    out += R"(","type":"input_audio_buffer.append"})";
    return out;
}

std::string percent_encode(std::string_view token) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(token.size());
    for (unsigned char c : token) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

namespace {

std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 426: return "Upgrade Required";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "<unknown status code>";
    }
}

}  // namespace

std::string refusal_message(unsigned status, std::string_view body) {
    std::string out = "ws connect: HTTP " + std::to_string(status) + " " + std::string(reason_phrase(status));
    if (!body.empty()) out += ": " + text::from_utf8_lossy(body);
    return out;
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current) {
    return std::min(current * 2, std::chrono::milliseconds(300000));
}

std::string short_duration(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms < 1000) return std::to_string(ms) + "ms";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    std::string frac = std::to_string(ms % 1000);
    frac.insert(0, 3 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return std::to_string(ms / 1000) + "." + frac + "s";
}

SleepDetector::Readings SleepDetector::system_readings() {
    auto read = [](clockid_t id) {
        timespec ts{};
        clock_gettime(id, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    return {read(CLOCK_BOOTTIME), read(CLOCK_MONOTONIC)};
}

SleepDetector::SleepDetector(Source source) : source_(std::move(source)), last_(source_()) {}

bool SleepDetector::check() {
    const Readings now = source_();
    const auto boot = now.boot >= last_.boot ? now.boot - last_.boot : std::chrono::nanoseconds(0);
    const auto mono = now.mono > last_.mono ? now.mono - last_.mono : std::chrono::nanoseconds(0);
    last_ = now;
    if (boot < mono) return false;
    return boot - mono > std::chrono::seconds(30);
}

std::optional<InboundEvent> decode_inbound(std::string_view text) {
    bool duplicate = false;
    std::set<std::string> keys;
    auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1) {
            if (!keys.insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    auto j = nlohmann::json::parse(text, cb, false);
    if (j.is_discarded() || duplicate || !j.is_object()) return std::nullopt;
    auto type = j.find("type");
    if (type == j.end() || !type->is_string()) return std::nullopt;
    InboundEvent e;
    e.type = type->get<std::string>();
    auto text_member = [&](const char* name, std::optional<std::string>& out) {
        auto it = j.find(name);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!text_member("transcript", e.transcript) || !text_member("delta", e.delta) ||
        !text_member("transcript_delta", e.transcript_delta) || !text_member("item_id", e.item_id))
        return std::nullopt;
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) e.error = *it;
    return e;
}

void SessionTracker::press_start(std::string id, std::chrono::steady_clock::time_point now) {
    active_session_id = std::move(id);
    active_since = now;
    first_delta_at.reset();
}

void SessionTracker::queue_commit(std::string id, std::chrono::steady_clock::time_point now) {
    if (pending.size() >= kMaxPending) pending.pop_front();
    pending.push_back({std::move(id), std::nullopt, now, false});
}

void SessionTracker::press_cleared() {
    active_session_id.reset();
    active_since.reset();
}

std::optional<std::string> SessionTracker::take_active_session() {
    if (!active_session_id) return std::nullopt;
    const std::string id = *active_session_id;
    std::erase_if(pending, [&](const PendingCommit& c) { return c.session_id == id; });
    return id;
}

std::optional<std::uint64_t> SessionTracker::finish_session(const std::string& id) {
    if (active_session_id != id) return std::nullopt;
    std::optional<std::uint64_t> ms;
    if (active_since && first_delta_at) {
        ms = *first_delta_at > *active_since
                 ? static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(*first_delta_at - *active_since).count())
                 : 0;
    }
    active_session_id.reset();
    active_since.reset();
    first_delta_at.reset();
    return ms;
}

namespace {

std::uint64_t whole_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

nlohmann::json completed_payload(const std::string& id, std::string transcript, std::optional<std::uint64_t> ms) {
    return {{"session_id", id},
            {"transcript", std::move(transcript)},
            {"first_delta_ms", ms ? nlohmann::json(*ms) : nlohmann::json(nullptr)}};
}

std::string error_string_member(const std::optional<nlohmann::json>& error, const char* name) {
    if (!error || !error->is_object()) return "";
    auto it = error->find(name);
    return it != error->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

EventEffects apply_event(SessionTracker& tracker, PromptGate& gate, const InboundEvent& event,
                         std::chrono::steady_clock::time_point now, std::string_view deployment) {
    EventEffects fx;
    if (event.type == "input_audio_buffer.committed") {
        for (auto& c : tracker.pending) {
            if (c.acknowledged) continue;
            c.acknowledged = true;
            c.item_id = event.item_id;
            break;
        }
    } else if (event.type == "conversation.item.input_audio_transcription.delta") {
        const auto& piece = event.delta ? event.delta : event.transcript_delta;
        if (!piece || piece->empty()) return fx;
        std::optional<std::uint64_t> first_ms;
        bool first = false;
        if (!tracker.first_delta_at) {
            tracker.first_delta_at = now;
            first = true;
            if (tracker.active_since) first_ms = whole_ms(*tracker.active_since, now);
        }
        const auto id = tracker.active_session_id;
        // The partial text is the user's speech: only its size goes to the log.
        if (first) wire_log().info("[txn] ws: first_delta +{}ms ({} chars)", first_ms.value_or(0), text::char_count(*piece));
        if (id) fx.emits.push_back({"tarnwick:transcription-delta", {{"session_id", *id}, {"delta", *piece}}});
    } else if (event.type == "conversation.item.input_audio_transcription.completed") {
        std::optional<std::string> id;
        std::optional<std::uint64_t> ms;
        auto match = tracker.pending.end();
        if (event.item_id)
            match = std::find_if(tracker.pending.begin(), tracker.pending.end(),
                                 [&](const PendingCommit& c) { return c.item_id == event.item_id; });
        if (match != tracker.pending.end()) {
            id = match->session_id;
            tracker.pending.erase(match);
            ms = tracker.finish_session(*id);
        } else {
            id = tracker.take_active_session();
            if (id) ms = tracker.finish_session(*id);
        }
        if (id) fx.emits.push_back({"tarnwick:transcription-completed", completed_payload(*id, event.transcript.value_or(""), ms)});
    } else if (event.type == "error") {
        // The service's own description of the fault: its code and parameter,
        // never the message (which may quote what was said).
        const std::string code = error_string_member(event.error, "code");
        const std::string message = error_string_member(event.error, "message");
        const std::string param = error_string_member(event.error, "param");
        wire_log().warn("[txn] ws: server error code={} param={}", event.error ? (code.empty() ? "\"\"" : code) : "none",
                        param);
        if (param.ends_with("transcription.prompt") && gate.reject()) {
            wire_log().warn("[txn] ws: deployment rejected transcription.prompt — disabling vocab prompt for this launch");
            fx.analytics.push_back({"transcription_prompt_unsupported", {{"deployment", std::string(deployment)}}});
            fx.prompt_rejected = true;
        }
        const bool commit_rejected = code.starts_with("input_audio_buffer_commit");
        std::optional<std::string> id;
        if (commit_rejected) {
            auto it = std::find_if(tracker.pending.begin(), tracker.pending.end(),
                                   [](const PendingCommit& c) { return !c.acknowledged; });
            if (it != tracker.pending.end()) {
                id = it->session_id;
                tracker.pending.erase(it);
                tracker.finish_session(*id);
            } else {
                id = tracker.take_active_session();
                if (id) tracker.finish_session(*id);
            }
        } else {
            id = tracker.active_session_id;
        }
        if (!id) return fx;
        if (code != "input_audio_buffer_commit_empty")
            fx.analytics.push_back({"transcription_failed",
                                    {{"session_id", *id},
                                     {"stage", "ws_server_error"},
                                     {"reason", code.empty() ? message : code},
                                     {"code", code},
                                     {"message", message},
                                     {"commit_rejected", commit_rejected}}});
        if (commit_rejected) {
            wire_log().info("[txn] ws: commit rejected ({}) for id={} — finalizing as empty", code, *id);
            fx.emits.push_back({"tarnwick:transcription-completed", completed_payload(*id, "", std::nullopt)});
        }
    }
    return fx;
}

}  // namespace tarnwick::gui::transcription::ws

namespace tarnwick::gui::transcription::vocab {

std::string build_prompt(const std::vector<std::string>& names) {
    std::string out(kHeader);
    if (names.empty()) return out;
    out += " Vocabulary: ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    out += ".";
    return out;
}

namespace {

struct WikiEntry {
    std::string title;
    std::int64_t mentions = 0;
};

void read_entries(const nlohmann::json& reply, std::vector<WikiEntry>& out) {
    if (!reply.is_array()) return;
    for (const auto& el : reply) {
        if (!el.is_object()) continue;
        auto t = el.find("title");
        if (t == el.end() || !t->is_string()) continue;
        std::string title;
        std::string_view rest = t->get_ref<const std::string&>();
        // Split at white space and rejoin with single spaces.
        std::size_t pos = 0;
        std::string word;
        auto flush = [&] {
            if (word.empty()) return;
            if (!title.empty()) title += ' ';
            title += word;
            word.clear();
        };
        while (pos < rest.size()) {
            const std::size_t before = pos;
            const char32_t c = text::next_code_point(rest, pos);
            if (text::is_white_space(c))
                flush();
            else
                word.append(rest.substr(before, pos - before));
        }
        flush();
        if (title.empty() || text::char_count(title) > 48) continue;
        WikiEntry e{std::move(title), 0};
        if (auto m = el.find("mention_count"); m != el.end() && m->is_number_integer()) {
            if (m->is_number_unsigned()) {
                const auto u = m->get<std::uint64_t>();
                e.mentions = u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
            } else {
                e.mentions = m->get<std::int64_t>();
            }
        }
        out.push_back(std::move(e));
    }
}

// Maximal runs of alphabetic or numeric characters, lower-cased.
std::vector<std::string> words_of(std::string_view input) {
    std::vector<std::string> words;
    std::string cur;
    std::size_t pos = 0;
    while (pos < input.size()) {
        const char32_t c = text::next_code_point(input, pos);
        const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
        const bool alnum = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                           cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_ND ||
                           cat == UTF8PROC_CATEGORY_NO || cat == UTF8PROC_CATEGORY_MN ||
                           cat == UTF8PROC_CATEGORY_MC;
        if (alnum) {
            text::append_utf8(cur, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        } else if (!cur.empty()) {
            words.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

std::string spaced(const std::vector<std::string>& words) {
    std::string out = " ";
    for (const auto& w : words) out += w + " ";
    return out;
}

}  // namespace

std::vector<std::string> pick_names(const nlohmann::json& people, const nlohmann::json& projects) {
    std::vector<WikiEntry> entries;
    read_entries(people, entries);
    read_entries(projects, entries);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const WikiEntry& a, const WikiEntry& b) { return a.mentions > b.mentions; });
    std::vector<std::string> names;
    for (const auto& e : entries) {
        if (names.size() >= 10) break;
        const bool taken = std::any_of(names.begin(), names.end(),
                                       [&](const std::string& n) { return text::iequals_ascii(n, e.title); });
        if (!taken) names.push_back(e.title);
    }
    return names;
}

bool is_prompt_echo(std::string_view transcript, const std::vector<std::string>& names) {
    const auto words = words_of(transcript);
    if (words.empty()) return false;
    const std::string joined = spaced(words);
    const auto header_words = words_of(kHeader);
    if (joined.find(spaced(header_words)) != std::string::npos) return true;

    std::vector<std::vector<std::string>> sequences;
    for (const auto& n : names)
        if (auto w = words_of(n); !w.empty()) sequences.push_back(std::move(w));
    std::stable_sort(sequences.begin(), sequences.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    if (!sequences.empty()) {
        std::size_t i = 0, matches = 0;
        bool failed = false, marker = false;
        while (i < words.size()) {
            if (words[i] == "vocabulary") {
                marker = true;
                ++i;
                continue;
            }
            bool fit = false;
            for (const auto& seq : sequences) {
                if (seq.size() > words.size() - i) continue;
                if (std::equal(seq.begin(), seq.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) {
                    i += seq.size();
                    ++matches;
                    fit = true;
                    break;
                }
            }
            if (!fit) {
                failed = true;
                break;
            }
        }
        // A dictation that is exactly one known name is what the user said
        // (a name answered on its own), not the prompt read back.
        if (!failed && (matches > 1 || (matches == 1 && marker))) return true;
    }

    if (names.size() >= 4) {
        std::size_t hits = 0;
        std::set<std::string> allowed(header_words.begin(), header_words.end());
        allowed.insert("vocabulary");
        for (const auto& n : names) {
            const auto w = words_of(n);
            allowed.insert(w.begin(), w.end());
            if (!w.empty() && joined.find(spaced(w)) != std::string::npos) ++hits;
        }
        if (2 * hits >= names.size()) {
            const auto ok = std::count_if(words.begin(), words.end(), [&](const std::string& w) { return allowed.contains(w); });
            if (static_cast<float>(ok) / static_cast<float>(words.size()) >= 0.8f) return true;
        }
    }
    return false;
}

}  // namespace tarnwick::gui::transcription::vocab
