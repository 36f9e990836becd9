#include "gui/shell/app_icons.h"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/net/http.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::app_icons {

using nlohmann::json;

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Safari/605.1.15";

bool ok_status(int s) { return s >= 200 && s <= 299; }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The value of an attribute written `name` + quote: from after the quote to
// the next quote of the same kind (`to_end`: or to the end of the tag).
std::optional<std::pair<std::size_t, std::size_t>> quoted(std::string_view tag, std::string_view opener, char quote,
                                                          bool to_end) {
    auto at = tag.find(opener);
    if (at == std::string_view::npos) return std::nullopt;
    const auto begin = at + opener.size();
    auto end = tag.find(quote, begin);
    if (end == std::string_view::npos) {
        if (!to_end) return std::nullopt;
        end = tag.size();
    }
    return std::pair{begin, end};
}

}  // namespace

std::optional<std::string> normalise_domain(std::string_view input) {
    std::string_view d = text::trim_ws(input);
    while (d.starts_with("www.")) d.remove_prefix(4);
    if (d.empty() || d.find('.') == std::string_view::npos) return std::nullopt;
    return std::string(d);
}

std::optional<std::string> sniff_mime(std::string_view b) {
    auto starts = [&](std::string_view magic) { return b.size() >= magic.size() && b.starts_with(magic); };
    if (b.size() >= 4 && b.substr(0, 4) == std::string_view("\x00\x00\x01\x00", 4)) return "image/x-icon";
    if (b.size() >= 4 && starts("GIF8")) return "image/gif";
    if (b.size() >= 4 && starts("\x89PNG")) return "image/png";
    if (b.size() >= 2 && starts("\xFF\xD8")) return "image/jpeg";
    if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    const std::string head = text::from_utf8_lossy(b.substr(0, 512));
    std::string_view t = head;
    while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
    t = text::trim_ws_start(t);
    if (t.size() >= 4 && (t.starts_with("<svg") || (t.starts_with("<?xml") && head.find("<svg") != std::string::npos)))
        return "image/svg+xml";
    return std::nullopt;
}

std::string data_url(std::string_view mime, std::string_view body) {
    std::string b64(4 * ((body.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
    b64.resize(static_cast<std::size_t>(n));
    return "data:" + std::string(mime) + ";base64," + b64;
}

std::optional<std::string> first_icon_href(std::string_view page) {
    const std::string search = lower_ascii(page);
    std::size_t pos = 0;
    for (;;) {
        const auto open = search.find("<link", pos);
        if (open == std::string::npos) return std::nullopt;
        const auto close = search.find('>', open);
        if (close == std::string::npos) return std::nullopt;
        pos = close;
        const std::string_view tag = std::string_view(search).substr(open, close - open);
        if (tag.find("rel=") == std::string_view::npos || tag.find("icon") == std::string_view::npos) continue;

        // The rel value, in the first form the tag uses.
        std::optional<std::pair<std::size_t, std::size_t>> rel = quoted(tag, "rel=\"", '"', true);
        if (!rel) rel = quoted(tag, "rel='", '\'', true);
        if (!rel) {
            const auto at = tag.find("rel=") + 4;
            auto end = tag.find(' ', at);
            rel = std::pair{at, end == std::string_view::npos ? tag.size() : end};
        }
        if (tag.substr(rel->first, rel->second - rel->first).find("icon") == std::string_view::npos) continue;

        std::optional<std::pair<std::size_t, std::size_t>> href = quoted(tag, "href=\"", '"', false);
        if (href && href->first == href->second) href.reset();
        if (!href) {
            href = quoted(tag, "href='", '\'', false);
            if (href && href->first == href->second) href.reset();
        }
        if (!href) continue;
        return std::string(text::trim_ws(page.substr(open + href->first, href->second - href->first)));
    }
}

std::optional<std::string> fetch_icon_data_url(const Fetcher& fetch, const std::string& url) {
    const Fetched f = fetch(url, false, kMaxIconBytes);
    if (!f.ok || !ok_status(f.status) || f.body.empty() || f.too_long) return std::nullopt;
    auto mime = sniff_mime(f.body);
    if (!mime) return std::nullopt;
    return data_url(*mime, f.body);
}

std::optional<std::string> icon_from_page(const Fetcher& fetch, const std::string& page_url) {
    const Fetched f = fetch(page_url, true, kMaxIconBytes);
    if (!f.ok || !ok_status(f.status) || f.body.empty()) return std::nullopt;
    auto href = first_icon_href(text::from_utf8_lossy(f.body));
    if (!href) return std::nullopt;
    auto target = net::resolve_url(f.final_url.empty() ? page_url : f.final_url, *href);
    if (!target) return std::nullopt;
    return fetch_icon_data_url(fetch, *target);
}

std::optional<std::string> fetch_site_icon(const Fetcher& fetch, const std::string& d) {
    if (auto i = fetch_icon_data_url(fetch, "https://" + d + "/favicon.ico")) return i;
    if (auto i = icon_from_page(fetch, "https://" + d + "/")) return i;
    if (std::count(d.begin(), d.end(), '.') >= 2) {
        const auto last = d.rfind('.');
        const auto cut = d.rfind('.', last - 1);
        const std::string registered = d.substr(cut + 1);
        if (auto i = fetch_icon_data_url(fetch, "https://" + registered + "/favicon.ico")) return i;
        if (auto i = icon_from_page(fetch, "https://" + registered + "/")) return i;
    }
    return icon_from_page(fetch, "https://www." + d + "/");
}

Result<Fetcher> make_web_fetcher() {
    TW_TRY(net::init());
    auto client = TW_TRY(net::Client::create());
    return Fetcher([client](const std::string& url, bool want_html, std::size_t keep) {
        Fetched out;
        net::Request r;
        r.url = url;
        r.timeout = std::chrono::seconds(4);
        r.max_redirects = 4;
        r.user_agent = kUserAgent;
        if (want_html) r.headers.emplace_back("Accept", "text/html");
        // Only the first `keep` bytes are held; a longer body is read to its
        // end (within the time-out) and counted, never stored.
        r.on_body = [&out, keep](int, const net::Headers&, std::string_view piece) {
            const auto room = keep - std::min(keep, out.body.size());
            out.body.append(piece.substr(0, room));
            if (piece.size() > room) out.too_long = true;
            return true;
        };
        const net::Reply reply = client->perform(r);
        out.ok = reply.ok();
        out.status = reply.status;
        out.final_url = reply.final_url;
        return out;
    });
}

Result<json> FaviconCache::site_favicons(const std::vector<std::string>& inputs,
                                         const std::function<Result<Fetcher>()>& make_fetcher) {
    json result = json::object();
    std::vector<std::string> pending;
    std::vector<std::optional<std::string>> normalised;
    {
        MutexLock l(mu_);
        for (const auto& in : inputs) {
            normalised.push_back(normalise_domain(in));
            const auto& d = normalised.back();
            if (!d) continue;
            auto it = icons_.find(*d);
            if (it == icons_.end()) pending.push_back(*d);
            else if (it->second) result[in] = *it->second;
        }
    }
    std::sort(pending.begin(), pending.end());
    pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
    if (pending.size() > kMaxSearches) pending.resize(kMaxSearches);
    if (pending.empty()) return result;

    Fetcher fetch = TW_TRY(make_fetcher());
    std::vector<std::future<std::optional<std::string>>> tasks;
    tasks.reserve(pending.size());
    for (const auto& d : pending)
        tasks.push_back(std::async(std::launch::async, [fetch, d] { return fetch_site_icon(fetch, d); }));
    std::vector<std::pair<std::string, std::optional<std::string>>> found;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        try {
            found.emplace_back(pending[i], tasks[i].get());
        } catch (const std::exception&) {
            // A search that broke down is neither remembered nor answered.
        }
    }

    MutexLock l(mu_);
    for (auto& [domain, icon] : found) {
        icons_[domain] = icon;
        if (!icon) continue;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (normalised[i] == domain) result[inputs[i]] = *icon;
    }
    return result;
}

void register_app_icon_commands(CommandTable& t, std::shared_ptr<FaviconCache> cache,
                                std::function<Result<Fetcher>()> make_fetcher) {
    register_command(t, "site_favicons", [cache, make_fetcher](const json& a, CommandContext& c) -> Result<json> {
        auto domains = TW_TRY(args::text_list(a, c, "domains"));
        auto r = cache->site_favicons(domains, make_fetcher);
        if (!r) return fail(r.error().message());
        return *r;
    });
    register_command(t, "app_icons", [](const json& a, CommandContext& c) -> Result<json> {
        TW_TRY(args::text_list(a, c, "apps"));
        return json::object();
    });
    register_command(t, "open_app", [](const json& a, CommandContext& c) -> Result<json> {
        TW_TRY(args::text(a, c, "name"));
        return fail("Opening an app is not supported here");
    });
}

}  // namespace tarnwick::gui::app_icons
