// Icons for the websites and applications the settings pages list. Site
// icons are looked up on the web (the site's favicon.ico, else the icon its
// home page links to) and answered as data addresses; every answer, found
// or not, is remembered in memory until the program ends. Icons of local
// applications are not extracted here and applications are not launched.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "gui/commands/command.h"

namespace tarnwick::gui::app_icons {

// Bodies longer than this are no icon; pages are searched this far.
inline constexpr std::size_t kMaxIconBytes = 307'200;
// New searches one call starts at most.
inline constexpr std::size_t kMaxSearches = 24;

// White space removed at both ends and every leading "www." (exact case)
// removed; none when nothing with a "." is left.
std::optional<std::string> normalise_domain(std::string_view input);
// The image type of an icon body from its first bytes; none for anything
// that is not a recognised image.
std::optional<std::string> sniff_mime(std::string_view body);
// "data:<mime>;base64,<body in standard Base64>".
std::string data_url(std::string_view mime, std::string_view body);
// The href of the first <link> whose rel names an icon, in the page's own
// letter case and trimmed; none when the page has no such link.
std::optional<std::string> first_icon_href(std::string_view page_text);

// One GET: the reply's status, its body (at most `keep` bytes kept, the
// rest counted in `too_long`), the address after redirects, and whether the
// exchange completed.
struct Fetched {
    bool ok = false;
    int status = 0;
    std::string body;
    bool too_long = false;
    std::string final_url;
};
using Fetcher = std::function<Fetched(const std::string& url, bool want_html, std::size_t keep)>;

std::optional<std::string> fetch_icon_data_url(const Fetcher& fetch, const std::string& url);
std::optional<std::string> icon_from_page(const Fetcher& fetch, const std::string& page_url);
// The whole search for one normalised domain, one request after another.
std::optional<std::string> fetch_site_icon(const Fetcher& fetch, const std::string& domain);

// The web client of one call: 4 s per request, at most 4 redirects (http
// and https only), the browser identity the sites expect.
Result<Fetcher> make_web_fetcher();

// The process's memory of searched domains.
class FaviconCache {
public:
    // Answers {input text: data URL} for the inputs with an icon; searches
    // at most 24 domains not searched before (the first in byte order) at
    // once, with a client made by `make_fetcher` when there is any.
    Result<nlohmann::json> site_favicons(const std::vector<std::string>& inputs,
                                         const std::function<Result<Fetcher>()>& make_fetcher);

private:
    Mutex mu_;
    std::map<std::string, std::optional<std::string>> icons_ GUARDED_BY(mu_);
};

void register_app_icon_commands(CommandTable& table, std::shared_ptr<FaviconCache> cache,
                                std::function<Result<Fetcher>()> make_fetcher = make_web_fetcher);

}  // namespace tarnwick::gui::app_icons
