// Which commands the page of each window may invoke.
//
// Every call from a page names its window by label; the host refuses any
// command that no grant for that label covers, before the command runs. The
// program's full windows may use every application command; the small helper
// overlays (caret, guide, position picker) only the few commands they need;
// a window with any other label gets nothing. Shell commands ("plugin:...")
// are granted one by one, with the scopes below checked by their bodies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::gui {

// `*` matches any run of characters (including none); everything else
// matches itself, case-sensitively.
bool glob_match(std::string_view pattern, std::string_view text);

struct Grant {
    std::vector<std::string> window_patterns;
    std::vector<std::string> command_patterns;
};

class Grants {
public:
    Grants() = default;
    explicit Grants(std::vector<Grant> grants) : grants_(std::move(grants)) {}
    // The program's own table.
    static Grants standard();

    bool allows(std::string_view window_label, std::string_view command) const;
    const std::vector<Grant>& list() const { return grants_; }

private:
    std::vector<Grant> grants_;
};

// Links a page's navigation may hand to the user's programs: web, mail and
// telephone links.
bool url_allowed_to_open(std::string_view url);

// What the link opener command opens: the links above, plus links into the
// chat programs ("slack://…", "claude://host/…").
bool url_in_opener_scope(std::string_view url);

}  // namespace tarnwick::gui
