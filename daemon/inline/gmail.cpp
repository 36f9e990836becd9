#include "daemon/inline/gmail.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/text/webmail.h"
#include "daemon/inline/deliver.h"
#include "daemon/inline/focus_guard.h"
#include "daemon/inline/process.h"
#include "daemon/inline/select.h"
#include "daemon/a11y/a11y.h"

namespace tarnwick::inline_windows {

namespace pf = tarnwick::platform;
using namespace std::chrono_literals;

bool quote_arrived(std::size_t before_chars, std::string_view after) {
    return webmail::has_quoted_reply(after) || text::char_count(after) >= before_chars + 50;
}

namespace {

struct Toggle {
    pf::ElementPtr element;
    std::string label;
    bool open = false;
};

std::string cached_text(pf::Element& e, pf::ElementProperty id) {
    auto v = pf::as_string(e.cached(id));
    return v ? *v : std::string();
}

// The toggle is told by its label alone ("Show trimmed content", "Hide
// trimmed content", or "... quoted text" on older pages), as the page's
// accessibility tree names it. The page's own CSS class of the toggle is not
// looked at: AT-SPI elements carry no class name (the browsers keep it in
// their DOM, and reading the "class" attribute of every candidate would cost
// one more D-Bus call each), and the label is what Gmail keeps stable.
std::optional<Toggle> find_toggle(Runtime& rt, pf::Automation& client, pf::ElementPtr compose,
                                  std::chrono::steady_clock::time_point start) {
    auto walker = client.tree_walker(pf::TreeView::raw);
    if (!walker || !*walker) return std::nullopt;
    using C = pf::Condition;
    // Gmail draws the toggle as a button, a link or an image, by version.
    const C cond = pf::role_condition(
        [](pf::Role r) { return pf::is_button_role(r) || pf::is_link_role(r) || pf::is_image_role(r); });
    pf::CacheRequest req;
    req.properties = {pf::ElementProperty::name, pf::ElementProperty::description, pf::ElementProperty::expand_collapse_state};
    pf::ElementPtr level = std::move(compose);
    for (int i = 0; i < 12 && level; ++i) {
        if (rt.mono() - start > 1200ms) return std::nullopt;
        auto r = pf::as_int(level->current(pf::ElementProperty::role));
        const bool document = r && pf::is_document_role(static_cast<pf::Role>(*r));
        std::optional<Toggle> found;
        if (auto all = client.find_all_build_cache(*level, pf::TreeScope::descendants, cond, req)) {
            if (all->size() > 800) return std::nullopt;
            for (const auto& el : *all) {
                if (!el) continue;
                std::string label(text::trim_ws(cached_text(*el, pf::ElementProperty::name)));
                if (label.empty()) label = cached_text(*el, pf::ElementProperty::description);
                const std::string low = text::to_lower(label);
                if (low.find("trimmed") == std::string::npos && low.find("quoted text") == std::string::npos) continue;
                auto state = pf::as_int(el->cached(pf::ElementProperty::expand_collapse_state));
                const bool open = state && (*state == 1 || *state == 2)
                                      ? true
                                      : (state && (*state == 0 || *state == 3))
                                            ? false
                                            : low.find("hide") != std::string::npos || low.find("expanded") != std::string::npos;
                found = Toggle{el, label, open};
            }
        }
        if (found) return found;
        if (document) return std::nullopt;
        auto p = (*walker)->parent(*level);
        if (!p || !*p) return std::nullopt;
        level = *p;
    }
    return std::nullopt;
}

// The toggle is pressed through its default action, whatever it is drawn
// as (a button, a link, an image): the browser names that action by what
// the element does ("click", "press", "jump"), and the name goes to the log.
bool press_toggle(pf::Element& toggle) {
    auto action = toggle.action_interface();
    if (!action || !*action) return false;
    const std::string name = (*action)->default_action().value_or("");
    if (!(*action)->do_default_action()) return false;
    ilog().info("inline gmail expand: toggle pressed through its default action {}", nlohmann::json(name).dump());
    return true;
}

void restore_compose(Runtime& rt, pf::Automation& client, pf::Element& compose,
                     std::optional<std::pair<std::size_t, std::size_t>> caret, const std::string& before,
                     const std::string& after) {
    auto inside = [&] {
        auto f = client.focused_element();
        return f && *f && focus_within_target(client, **f, compose);
    };
    if (!inside()) {
        (void)compose.set_focus();
        bool back = false;
        for (auto wait : {20ms, 40ms, 80ms, 160ms}) {
            rt.sleep(wait);
            if ((back = inside())) break;
        }
        if (!back) {
            ilog().warn("inline gmail expand: the compose did not take focus back after the press");
            return;
        }
    }
    if (!caret) return;
    std::size_t start = caret->first, length = caret->second;
    bool carried = false;
    if (auto s = webmail::map_utf16_offset(before, caret->first, after)) {
        if (length == 0) {
            start = *s;
            carried = true;
        } else if (auto e = webmail::map_utf16_offset(before, caret->first + caret->second, after); e && *e > *s) {
            start = *s;
            length = *e - *s;
            carried = true;
        }
    }
    const std::size_t b = text::utf16_to_byte_offset(after, start), e = text::utf16_to_byte_offset(after, start + length);
    const bool on_boundaries = text::byte_to_utf16_offset(after, b) == start &&
                               text::byte_to_utf16_offset(after, e) == start + length && start + length <= text::utf16_len(after);
    if (on_boundaries && select_slice(rt, compose, after, start, std::string_view(after).substr(b, e - b)))
        ilog().info("inline gmail expand: restored the selection at ({}, {}) (carried by text: {})", start, length, carried);
    else
        ilog().warn("inline gmail expand: could not restore the selection at ({}, {}) (carried by text: {})", start, length,
                    carried);
}

}  // namespace

IResult<GmailExpansion> expand_gmail_quote(Runtime& rt, std::int32_t expected_pid) {
    MutexLock hold(rt.gmail_lock());
    const GmailExpansion nothing;
    if (auto ok = focus_guard::check(rt, expected_pid, 0); !ok) return std::unexpected(ok.error());
    auto s = rt.services();
    if (!s || !s->automation) return state_error("inline field access is off: no desktop services");
    auto client_r = a11y::create_automation(*s->automation);
    if (!client_r) return platform_error(client_r.error());
    pf::Automation& client = **client_r;
    pf::ElementPtr compose;
    std::string last_error;
    for (auto wait : {0ms, 150ms, 400ms}) {
        if (wait.count()) rt.sleep(wait);
        auto f = client.focused_element();
        if (f && *f) {
            compose = *f;
            break;
        }
        last_error = f ? std::string() : f.error().message();
    }
    if (!compose) return state_error("no focused element: " + last_error);
    const std::string role = a11y::element_role(*compose);
    if (!((role.find("Text") != std::string::npos && role != "StaticText") || role == "ComboBox")) return nothing;
    const std::string before = a11y::read_element_text(*compose, -1);
    if (webmail::has_quoted_reply(before)) {
        ilog().info("inline gmail expand: the field text already holds the quote; leaving");
        return nothing;
    }
    const auto caret = a11y::focused_text_and_caret(*compose, before, -1);
    const auto start = rt.mono();
    auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(rt.mono() - start).count(); };
    auto toggle = find_toggle(rt, client, compose, start);
    if (!toggle) {
        ilog().info("inline gmail expand: no trimmed-content toggle found in {} ms", elapsed());
        return nothing;
    }
    ilog().info("inline gmail expand: toggle label={} open={} found in {} ms", nlohmann::json(toggle->label).dump(),
                toggle->open, elapsed());
    if (toggle->open) return nothing;
    if (!press_toggle(*toggle->element)) {
        ilog().warn("inline gmail expand: the toggle refused the press");
        return nothing;
    }
    rt.sleep(160ms);
    const std::size_t before_chars = text::char_count(before);
    std::string after = a11y::read_element_text(*compose, -1);
    const std::size_t after_chars = text::char_count(after);
    GmailExpansion out{true, std::nullopt};
    bool arrived = false;
    if (after_chars + 200 < before_chars) {
        ilog().info("inline gmail expand: the press collapsed an open quote ({}→{} chars); pressing again", before_chars,
                    after_chars);
        if (press_toggle(*toggle->element)) {
            rt.sleep(160ms);
            after = a11y::read_element_text(*compose, -1);
            arrived = quote_arrived(after_chars, after);
        }
    } else {
        ilog().info("inline gmail expand: PRESSED compose quote toggle ({}→{} chars)", before_chars, after_chars);
        out.pre_expand_text = before;
        arrived = quote_arrived(before_chars, after);
    }
    if (!arrived)
        ilog().warn("inline gmail expand: the press was accepted but no quote arrived in the field ({}→{} chars)",
                    before_chars, text::char_count(after));
    restore_compose(rt, client, *compose, caret, before, after);
    return out;
}

}  // namespace tarnwick::inline_windows
