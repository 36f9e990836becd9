#include "core/settings/help_links.h"

#include <array>
#include <string_view>

#include <toml++/toml.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/settings/tutorial_videos.h"

namespace tarnwick::help_links {

namespace {

const auto& help_links_log() {
    static const auto l = log::get("tarnwick_lib::settings");
    return l;
}

// The product's privacy and terms pages (the first run's legal links) are
// help links too.
constexpr std::array<std::string_view, 10> kLinkKeys = {"discord", "slack",    "reddit",  "x",       "linkedin",
                                                         "instagram", "docs", "bug_form", "privacy", "terms"};

// A trimmed http(s) address, or nothing (logged) for anything else.
std::optional<std::string> help_address(const toml::node& n, const std::string& what) {
    auto v = n.value<std::string>();
    if (!v) {
        help_links_log().warn("settings: {} is not text; ignored", what);
        return std::nullopt;
    }
    std::string s(text::trim_ws(*v));
    if (s.empty()) return std::nullopt;
    if (!tutorial_videos::address_origin(s)) {
        help_links_log().warn("settings: {} is not an http(s) address; ignored", what);
        return std::nullopt;
    }
    return s;
}

}  // namespace

HelpLinks read_help_links(const std::filesystem::path& config_file) {
    HelpLinks out;
    const auto text = try_read_file(config_file);
    if (!text) return out;
    toml::table t;
    try {
        t = toml::parse(*text);
    } catch (const toml::parse_error&) {
        return out;
    }
    const auto* table = t.get_as<toml::table>("help_links");
    if (table == nullptr) return out;
    for (const auto& [k, node] : *table) {
        const std::string key(k.str());
        if (key == "creators") {
            const auto* creators = node.as_table();
            if (creators == nullptr) continue;
            for (const auto& [name, address] : *creators)
                if (auto a = help_address(address, "help_links.creators." + std::string(name.str())))
                    out.creators.emplace_back(std::string(name.str()), *a);
            continue;
        }
        bool known = false;
        for (auto want : kLinkKeys) known = known || key == want;
        if (!known) {
            help_links_log().warn("settings: help_links.{} is not a known link; ignored", key);
            continue;
        }
        if (auto a = help_address(node, "help_links." + key)) out.links.emplace(key, *a);
    }
    return out;
}

}  // namespace tarnwick::help_links
