// The single "may this be recorded?" decision of the capture: private and
// guest browser windows (told apart by their titles only), the built-in
// general blacklist, the user's rules and the organisation's exclusions.
//
// Everything here is a pure function of its inputs, the built-in lists and
// the managed policy; nothing logs or writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings/blacklist.h"

namespace tarnwick::private_window {

// Title markers of private windows, lower-cased, per browser family.
struct PrivateTitleMarkers {
    std::vector<std::string> chromium;                          // brands
    std::vector<std::pair<std::string, std::string>> safari;   // (prefix, suffix) around the page
    std::vector<std::string> gecko;                             // suffixes after the page
};

// The built-in list of private-window title markers.
extern const std::string_view PRIVATE_TITLES_TEXT;

// Parses a marker list ("chromium: ...", "safari: ...", "gecko: ..." lines).
PrivateTitleMarkers load_markers(std::string_view text);
// The process-wide markers, built once on first use.
const PrivateTitleMarkers& markers();

// True for a private, incognito or guest browser window.
bool is_private_title(std::string_view app, std::string_view title);
bool is_private_title(const PrivateTitleMarkers& m, std::string_view app, std::string_view title);

// True when every window of the process is private, told by how it was
// started: GNOME Web's incognito and private instances (each "New Incognito
// Window" is such a process of its own, and their titles carry no mark),
// and qutebrowser set to browse privately as a whole. `arguments` is the
// command line, the program first.
bool is_private_instance(std::string_view app, const std::vector<std::string>& arguments);

// True when `rule` covers the capture. `host` is the bare host (or none).
bool rule_matches(const blacklist::BlacklistRule& rule, std::string_view app, std::string_view title,
                  const std::optional<std::string>& url, const std::optional<std::string>& host);

// The "url_path" test: one whole piece of the address's path (or of its hash
// route) equals `pattern`, bare or with a page extension. `lower_url` must be
// lower-cased already.
bool url_path_matches(std::string_view lower_url, std::string_view pattern);

// True means: do not record. `rules` are the user's rules, already
// normalised; `domain` wins over `url` as the source of the host when it is
// present (even empty).
bool is_excluded(const std::vector<blacklist::BlacklistRule>& rules, std::string_view app, std::string_view title,
                 const std::optional<std::string>& url, const std::optional<std::string>& domain);

// True when one of `rules` itself covers the capture: `is_excluded` without
// the built-in, private-window and managed decisions.
bool rules_cover(const std::vector<blacklist::BlacklistRule>& rules, std::string_view app, std::string_view title,
                 const std::optional<std::string>& url, const std::optional<std::string>& domain);

// The onboarding consent marker: <profile>/.tarnwick/.seed-consent ("." when
// the profile folder cannot be found).
std::filesystem::path seed_consent_path();

}  // namespace tarnwick::private_window
