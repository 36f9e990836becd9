#include "daemon/inline/frame.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/log_filter.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "core/text/programs.h"
#include "daemon/inline/cancel.h"
#include "daemon/inline/inline_text.h"
#include "daemon/inline/process.h"
#include "daemon/inline/read.h"
#include "daemon/a11y/a11y.h"

namespace tarnwick::inline_windows {

namespace pf = tarnwick::platform;
using json = nlohmann::json;
using inline_text::is_text_input_role;

namespace {

// A rectangle of the platform as a reply carries it: a coordinate that is
// not a finite number is null.
api::RectReply rect_reply(const pf::Rect& r) {
    const auto coordinate = [](double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; };
    return {.h = coordinate(r.h), .w = coordinate(r.w), .x = coordinate(r.x), .y = coordinate(r.y)};
}

constexpr std::string_view kPasswordMessage =
    "focused element is a password field — Tarnwick never reads or rewrites password fields";

struct Promoted {
    std::int32_t pid = 0;
    std::string role;
    bool password = false;
};

Promoted focused_role_promoted(Runtime& rt) {
    Promoted p;
    auto s = rt.services();
    if (!s || !s->automation) return p;
    auto c = a11y::create_automation(*s->automation);
    if (!c) return p;
    auto f = (*c)->focused_element();
    if (!f || !*f) return p;
    pf::Element& e = **f;
    p.pid = element_pid(e);
    p.password = pf::as_bool(e.current(pf::ElementProperty::is_password)).value_or(false);
    p.role = a11y::element_role(e);
    if (!is_text_input_role(p.role)) {
        if (auto a = a11y::find_text_ancestor(**c, e)) {
            p.role = a11y::element_role(*a);
            if (!is_text_input_role(p.role)) p.role = "TextArea";
        }
    }
    if (!is_text_input_role(p.role)) {
        if (keyboard_only_composer(*s, **c, e, p.pid)) p.role = "TextArea";
        else if (is_terminal_app(app_name_for_pid(*s->desktop, p.pid))) p.role = "TextArea";
    }
    return p;
}

std::optional<std::string> dictation_token(const pf::Services& s) {
    auto c = a11y::create_automation(*s.automation);
    if (!c) return std::nullopt;
    auto f = (*c)->focused_element();
    if (!f || !*f) return std::nullopt;
    pf::Element& e = **f;
    const auto rid = inline_cancel::runtime_id(e);
    if (rid.empty()) return std::nullopt;
    auto tp = e.text_interface();
    if (!tp || !*tp) return std::nullopt;
    auto sel = (*tp)->selection();
    if (!sel || sel->empty() || !(*sel)[0]) return std::nullopt;
    auto doc = (*tp)->document_range();
    if (!doc || !*doc) return std::nullopt;
    if (!(*doc)->move_endpoint_by_range(pf::Endpoint::end, *(*sel)[0], pf::Endpoint::start)) return std::nullopt;
    auto before = (*doc)->text(-1);
    if (!before) return std::nullopt;
    auto fresh = (*tp)->document_range();
    if (!fresh || !*fresh) return std::nullopt;
    auto whole = (*fresh)->text(-1);
    if (!whole) return std::nullopt;
    auto fg = s.desktop->foreground_window();
    json arr = json::array({rid, element_pid(e), a11y::element_name(e), *whole,
                            static_cast<std::uint64_t>(fg ? *fg : pf::no_window), *before, a11y::selection_text(e)});
    return sha256_hex(arr.dump());
}

api::ScreenRect screen_rect(const pf::Rect& r) { return api::ScreenRect{r.x, r.y, r.w, r.h}; }

std::optional<std::size_t> char_count_of(pf::Element& e) {
    if (auto vp = e.value_interface(); vp && *vp)
        if (auto v = (*vp)->value(); v && !v->empty()) return text::char_count(*v);
    auto tp = e.text_interface();
    if (!tp || !*tp) return std::nullopt;
    auto doc = (*tp)->document_range();
    if (!doc || !*doc) return std::nullopt;
    auto t = (*doc)->text(2);
    if (!t) return std::nullopt;
    for (char32_t c : text::to_u32(*t))
        if (c != U'\n' && c != U'\r' && c != 0xFEFF && c != 0x200B) return std::nullopt;
    return 0;
}

// The field's rectangle widened to the left over the controls in front of it
// on the same row: the icon of an address or search box (a combo box), or
// the label of a one-line field (a mail composer's "To"), which the quib
// beside the field would otherwise cover.
std::optional<pf::Rect> anchor_rect(Runtime& rt, const pf::Services& s, pf::Automation& client, pf::Element& field,
                                    const pf::Rect& fr, const std::string& role) {
    double scale = 1;
    if (auto fg = s.desktop->foreground_window(); fg && *fg != pf::no_window)
        if (auto dpi = s.desktop->window_dpi(*fg); dpi != 0) scale = dpi / 96.0;
    const bool one_line = fr.h < 44 * scale;
    auto walker = client.tree_walker(pf::TreeView::raw);
    if (!walker || !*walker) return std::nullopt;
    pf::CacheRequest req;
    req.properties = {pf::ElementProperty::bounding_rectangle, pf::ElementProperty::role};
    const auto start = rt.mono();
    struct Level {
        std::vector<pf::Rect> earlier;
        pf::Rect parent;
    };
    std::vector<Level> levels;
    pf::ElementPtr hold;
    pf::Element* cur = &field;
    for (int i = 0; i < 4; ++i) {
        if (rt.mono() - start > std::chrono::milliseconds(250)) break;
        auto p = (*walker)->parent_build_cache(*cur, req);
        if (!p || !*p) break;
        pf::ElementPtr parent = *p;
        if (i == 0) {
            if (role != "ComboBox" && a11y::cached_role_of(*parent) != pf::Role::combo_box && !one_line)
                return std::nullopt;
        }
        auto pr = pf::as_rect(parent->cached(pf::ElementProperty::bounding_rectangle));
        if (!pr || pr->w <= 0 || pr->h <= 0) break;
        Level level{{}, *pr};
        pf::ElementPtr sib_hold;
        pf::Element* sib = cur;
        for (int k = 0; k < 24; ++k) {
            if (rt.mono() - start > std::chrono::milliseconds(250)) break;
            auto prev = (*walker)->previous_sibling(*sib);
            if (!prev || !*prev) break;
            sib_hold = *prev;
            sib = sib_hold.get();
            if (auto r = pf::as_rect(sib->current(pf::ElementProperty::bounding_rectangle)); r && r->w > 0 && r->h > 0)
                level.earlier.push_back(*r);
        }
        levels.push_back(std::move(level));
        hold = parent;
        cur = hold.get();
    }
    const double gap = 24 * scale;
    double left = fr.x;
    std::optional<pf::Rect> mover_parent;
    for (const auto& level : levels) {
        for (const auto& r : level.earlier) {
            const double centre = r.y + r.h / 2;
            if (r.w < 2 * scale || r.h < 2 * scale || centre < fr.y || centre > fr.y + fr.h ||
                r.h > 1.5 * std::max(fr.h, 16 * scale) || r.x >= left)
                continue;
            if (r.x + r.w >= left - gap) {
                left = r.x;
                mover_parent = level.parent;
                continue;
            }
            break;
        }
    }
    if (!mover_parent) return std::nullopt;
    if (mover_parent->x <= left && left - mover_parent->x <= gap) left = mover_parent->x;
    return pf::Rect{left, fr.y, fr.x + fr.w - left, fr.h};
}

}  // namespace

api::FocusInfoReply focus_info(Runtime& rt, bool dictation) {
    const Promoted p = focused_role_promoted(rt);
    api::FocusInfoReply out{.password = p.password, .pid = p.pid, .role = p.role};
    if (dictation)
        if (auto s = rt.services(); s && s->automation) out.dictation_target_token = dictation_token(*s);
    return out;
}

api::FocusRichReply focus_plain(Runtime& rt) {
    const Promoted p = focused_role_promoted(rt);
    return {.app = "", .is_editor = false, .pid = p.pid, .role = p.role};
}

IResult<api::FocusRichReply> focus_rich(Runtime& rt) {
    auto s = rt.services();
    if (!s || !s->automation) return state_error("inline field access is off: no desktop services");
    auto c = a11y::create_automation(*s->automation);
    if (!c) return platform_error(c.error());
    auto f = (*c)->focused_element();
    if (!f) return platform_error(f.error());
    if (!*f) return state_error("no focused element");
    pf::Element& e = **f;
    if (auto pw = pf::as_bool(e.current(pf::ElementProperty::is_password)); pw && *pw)
        return typed_error("password_field", std::string(kPasswordMessage));
    std::string role = a11y::element_role(e);
    pf::ElementPtr target = *f;
    if (!is_text_input_role(role))
        if (auto a = a11y::find_text_ancestor(**c, e)) {
            target = a;
            role = a11y::element_role(*a);
            if (!is_text_input_role(role)) role = "TextArea";
        }
    const std::int32_t pid = element_pid(*target);
    std::string field_label;
    if (!is_text_input_role(role)) {
        if (auto comp = keyboard_only_composer(*s, **c, e, element_pid(e))) {
            role = "TextArea";
            field_label = comp->label;
        } else if (is_terminal_app(app_name_for_pid(*s->desktop, pid))) {
            role = "TextArea";
        }
    }
    const std::string selected = a11y::selection_text(*target);
    // The selection's place is not known; its length only when it is empty.
    const auto length = selected.empty() ? std::optional<std::uint64_t>(0) : std::nullopt;
    return api::FocusRichReply{.app = app_name_for_pid(*s->desktop, pid),
                               .aria_label = a11y::element_name(*target),
                               .axidentifier = automation_id(*target),
                               .field_label = field_label,
                               .is_editor = is_text_input_role(role),
                               .local_context = "",
                               .pid = pid,
                               .role = role,
                               .selected_text = selected,
                               .selection_length = length,
                               .selection_offset = std::optional<std::uint64_t>(),
                               .value = a11y::read_element_text(*target, -1)};
}

api::TargetFrameReply target_frame(Runtime& rt, std::uint64_t target_id) {
    const api::TargetFrameReply none;
    auto t = rt.peek_target(target_id);
    if (!t || !t->element) return none;
    auto r = pf::as_rect(t->element->current(pf::ElementProperty::bounding_rectangle));
    if (!r) {
        rt.release_target(target_id);
        return none;
    }
    api::TargetFrameReply out;
    out.alive = true;
    const bool area = r->w > 0 && r->h > 0;
    if (area) out.elem_rect = rect_reply(*r);
    auto caret = caret_rect(*t->element);
    if (caret) out.caret_rect = rect_reply(*caret);
    auto off = pf::as_bool(t->element->current(pf::ElementProperty::is_offscreen));
    const bool offscreen = off && *off;
    std::int32_t fg = 0;
    if (auto s = rt.services(); s && s->desktop) fg = foreground_pid(*s->desktop);
    const bool visible = area && !offscreen && fg == t->pid;
    out.visible = visible;
    if (!visible)
        ilog().trace("inline target {}: invisible (offscreen={}, has_rect={}, fg_pid={} vs {})", target_id, offscreen, area,
                     fg, t->pid);
    return out;
}

api::FocusFrame focus_frame(Runtime& rt, std::int32_t want_pid, bool identity) {
    const api::FocusFrame empty;
    auto s = rt.services();
    if (!s || !s->automation) return empty;
    auto c = a11y::create_automation(*s->automation);
    if (!c) return empty;
    auto f = (*c)->focused_element();
    if (!f || !*f) return empty;
    pf::Element& e = **f;
    const std::int32_t pid = element_pid(e);
    if (pid <= 0 || (want_pid != 0 && want_pid != pid)) return empty;
    const std::string app = app_name_for_pid(*s->desktop, pid);
    if (want_pid == 0 && text::to_lower(app).starts_with("tarnwick")) return empty;
    auto r = pf::as_rect(e.current(pf::ElementProperty::bounding_rectangle));
    if (!r) return empty;
    const bool area = r->w > 0 && r->h > 0;
    api::FocusFrame out;
    out.pid = pid;
    if (area) out.elem_rect = screen_rect(*r);
    auto put_caret = [&] {
        if (auto cr = caret_rect(e)) out.caret_rect = screen_rect(*cr);
    };
    if (!identity) {
        put_caret();
        return out;
    }
    std::string role = a11y::element_role(e);
    if (is_terminal_app(app) && role != "TextArea" && role != "TextField") role = "TextArea";
    out.app = app;
    out.role = role;
    if (!is_text_input_role(role) || role == "StaticText") return out;
    put_caret();
    out.password = pf::as_bool(e.current(pf::ElementProperty::is_password)).value_or(false);
    std::vector<std::string> parts;
    for (std::string p : {a11y::element_name(e), pf::as_string(e.current(pf::ElementProperty::description)).value_or(""),
                          automation_id(e)})
        if (!p.empty()) parts.push_back(std::move(p));
    out.descriptor = fmt::format("{}", fmt::join(parts, " | "));
    if (auto n = char_count_of(e)) out.char_count = static_cast<std::int64_t>(*n);
    if (auto tp = e.text_interface(); tp && *tp) {
        // Caret at the end: the selection's end is not before the document's.
        auto sel = (*tp)->selection();
        auto doc = (*tp)->document_range();
        if (sel && !sel->empty() && (*sel)[0] && doc && *doc) {
            auto before_sel_end = (*doc)->clone();
            if (before_sel_end && *before_sel_end &&
                (*before_sel_end)->move_endpoint_by_range(pf::Endpoint::end, *(*sel)[0], pf::Endpoint::end)) {
                auto head = (*before_sel_end)->text(-1);
                auto whole = (*doc)->text(-1);
                if (head && whole) out.caret_at_end = text::utf16_len(*head) >= text::utf16_len(*whole);
            }
        }
    }
    out.editable = a11y::element_is_editable(e);
    if (text::is_browser(app)) {
        // In a browser a field outside every page is the browser's own (its
        // address bar, its find bar); a page's field names the page's domain.
        const FieldPage page = field_page(**c, e);
        out.browser_chrome = !page.in_document;
        out.domain = host_without_www(page.url);
    }
    if (area)
        if (auto anchor = anchor_rect(rt, *s, **c, e, *r, role)) out.anchor_rect = screen_rect(*anchor);
    return out;
}

}  // namespace tarnwick::inline_windows
