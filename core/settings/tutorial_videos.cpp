#include "core/settings/tutorial_videos.h"

#include <algorithm>
#include <set>

#include <toml++/toml.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"

namespace tarnwick::tutorial_videos {

namespace {

const auto& tutorial_videos_log() {
    static const auto l = log::get("tarnwick_lib::settings");
    return l;
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// An address as taken from the file: trimmed; nothing when it is not usable.
std::optional<std::string> usable(const toml::node* n, std::string_view what) {
    if (n == nullptr) return std::nullopt;
    auto v = n->value<std::string>();
    if (!v) {
        tutorial_videos_log().warn("settings: {} is not text; ignored", what);
        return std::nullopt;
    }
    std::string s(text::trim_ws(*v));
    if (s.empty()) return std::nullopt;
    if (!address_origin(s)) {
        tutorial_videos_log().warn("settings: {} is not an http(s) address; ignored", what);
        return std::nullopt;
    }
    return s;
}

}  // namespace

std::optional<std::string> address_origin(std::string_view a) {
    // No spaces, quotes, semicolons, commas or control characters anywhere.
    for (char c : a) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == ';' || c == ',' || c == '\\' || c == '<' ||
            c == '>')
            return std::nullopt;
    }
    std::string_view scheme;
    if (a.starts_with("https://")) {
        scheme = "https";
    } else if (a.starts_with("http://")) {
        scheme = "http";
    } else {
        return std::nullopt;
    }
    auto rest = a.substr(scheme.size() + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    auto colon = authority.rfind(':');
    auto host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
    auto port = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char) || host.front() == '.' || host.front() == '-')
        return std::nullopt;
    if (colon != std::string_view::npos &&
        (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })))
        return std::nullopt;
    std::string origin(scheme);
    origin += "://";
    for (char c : authority) origin += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return origin;
}

TutorialSources read_sources(const std::filesystem::path& config_file) {
    TutorialSources out;
    const auto text = try_read_file(config_file);
    if (!text) return out;
    toml::table t;
    try {
        t = toml::parse(*text);
    } catch (const toml::parse_error&) {
        return out;
    }
    if (auto p = usable(t.get("tutorial_playlist_url"), "tutorial_playlist_url")) out.playlist = *p;
    if (const auto* videos = t.get_as<toml::table>("tutorial_videos")) {
        for (const auto& [slug, node] : *videos) {
            const std::string key(slug.str());
            if (auto v = usable(&node, "tutorial_videos." + key)) out.videos.emplace(key, *v);
        }
    }
    return out;
}

std::vector<std::string> media_origins(const TutorialSources& sources) {
    std::set<std::string> all;
    for (const auto& [slug, address] : sources.videos)
        if (auto o = address_origin(address)) all.insert(*o);
    return {all.begin(), all.end()};
}

}  // namespace tarnwick::tutorial_videos
