#include "daemon/inline/focus_guard.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/text/programs.h"
#include "daemon/inline/process.h"
#include "daemon/a11y/a11y.h"

namespace tarnwick::focus_guard {

namespace pf = tarnwick::platform;
using namespace std::chrono_literals;
using inline_windows::ilog;
using inline_windows::plain_error;
using inline_windows::typed_error;
namespace iw = tarnwick::inline_windows;

namespace {

std::unexpected<inline_windows::InlineError> focus_error(const std::string& expected, const std::string& focused,
                                                         const char* detail) {
    return typed_error("focus_changed", fmt::format("focus moved: focus changed, expected {}, focused {}", expected, focused),
                       std::string(detail));
}

IResult<void> check_element(Runtime& rt, const pf::Services& s, std::int32_t expected) {
    for (int attempt = 0;; ++attempt) {
        auto client = a11y::create_automation(*s.automation);
        if (!client) return {};
        auto f = (*client)->focused_element();
        if (!f || !*f) return {};
        const std::int32_t focused = iw::element_pid(**f);
        if (focused == 0 || focused == expected) return {};
        const std::int32_t root = root_window_pid(s, **client, **f);
        if (auto v = rt.verdict(); v && v->expected == expected && v->focused == focused && v->root == root &&
                                   rt.mono() - v->at < 5s)
            return {};
        const auto a = iw::process_chain(*s.desktop, expected);
        const auto o = iw::process_chain(*s.desktop, focused);
        const auto m = (root > 0 && root != focused) ? iw::process_chain(*s.desktop, root) : iw::ProcessChain{};
        const std::string ed = iw::describe(a, expected), fd = iw::describe(o, focused);
        if (o.empty() || a.empty()) return focus_error(ed, fd, "other_app");
        const char* match = nullptr;
        if (a.front().pid > 0 && a.front().pid == o.front().pid) match = "SamePid";
        else if (iw::is_own_program_name(o.front().name)) {
            if (attempt < 4) {
                rt.sleep(60ms);
                continue;
            }
            const std::int32_t fg = iw::foreground_pid(*s.desktop);
            const auto f_chain = fg > 0 ? iw::process_chain(*s.desktop, fg) : iw::ProcessChain{};
            if (fg <= 0 || f_chain.empty() || iw::is_own_program_name(f_chain.front().name) ||
                !iw::chains_same_application(a, f_chain))
                return focus_error(ed, fd, "own_window");
            ilog().info("inline focus guard: focus reads as {} but {} is still frontmost, proceeding", fd, ed);
            return {};
        } else if (iw::chains_same_application(a, o)) {
            match = "SameApplication";
        } else if (!m.empty() && !iw::is_own_program_name(m.front().name) && iw::chains_same_application(a, m)) {
            match = "RootWindow";
        }
        if (!match) return focus_error(ed, fd, "other_app");
        ilog().info("inline focus guard: {} and {} are one application ({}, root pid {})", ed, fd, match, root);
        rt.store_verdict({expected, focused, root, rt.mono()});
        return {};
    }
}

IResult<void> check_foreground(Runtime& rt, const pf::Services& s, std::int32_t guard) {
    for (int attempt = 0;; ++attempt) {
        const std::int32_t fg = iw::foreground_pid(*s.desktop);
        if (fg == 0 || fg == guard) return {};
        const auto p = iw::process_chain(*s.desktop, guard);
        const auto f = iw::process_chain(*s.desktop, fg);
        const std::string ed = iw::describe(p, guard), fd = iw::describe(f, fg);
        if (!f.empty() && iw::is_own_program_name(f.front().name)) {
            if (attempt < 4) {
                rt.sleep(60ms);
                continue;
            }
            return focus_error(ed, fd, "frontmost:own_window");
        }
        if (iw::chains_same_application(p, f)) return {};
        return focus_error(ed, fd, "frontmost:other_app");
    }
}

}  // namespace

std::int32_t root_window_pid(const pf::Services& s, pf::Automation& client, pf::Element& e) {
    auto walker = client.tree_walker(pf::TreeView::raw);
    if (!walker || !*walker) return 0;
    pf::ElementPtr hold;
    pf::Element* cur = &e;
    for (int i = 0; i < 32; ++i) {
        auto h = pf::as_int(cur->current(pf::ElementProperty::x11_window));
        if (h && *h != 0) {
            const pf::WindowHandle root =
                s.desktop->ancestor(static_cast<pf::WindowHandle>(static_cast<std::uint32_t>(*h)), pf::AncestorKind::root);
            return root == pf::no_window ? 0 : static_cast<std::int32_t>(s.desktop->window_process_id(root));
        }
        auto p = (*walker)->parent(*cur);
        if (!p || !*p) return 0;
        hold = *p;
        cur = hold.get();
    }
    return 0;
}

IResult<void> check(Runtime& rt, std::int32_t expected_pid, std::int32_t frontmost_guard_pid) {
    if (expected_pid <= 0 && frontmost_guard_pid <= 0) return {};
    auto s = rt.services();
    if (!s || !s->automation || !s->desktop) return {};
    if (expected_pid > 0) return check_element(rt, *s, expected_pid);
    return check_foreground(rt, *s, frontmost_guard_pid);
}

IResult<void> check_or_refocus(Runtime& rt, std::int32_t expected_pid, std::int32_t frontmost_guard_pid) {
    auto first = check(rt, expected_pid, frontmost_guard_pid);
    if (first) return first;
    // The focus is given back only from a window of this program (the caret
    // overlay or the panel took it a moment): a user who went on to work in
    // another program keeps the focus where they are.
    const auto detail = first.error().detail.value_or("");
    if (detail != "own_window" && detail != "frontmost:own_window") return first;
    const std::int32_t target = expected_pid > 0 ? expected_pid : frontmost_guard_pid;
    if (target <= 0) return first;
    auto s = rt.services();
    auto original = rt.original_field();
    if (!s || !original || !original->element) return first;
    if (original->pid != target && !iw::same_application(*s->desktop, original->pid, target)) return first;
    if (s->input && s->input->is_key_down(pf::Key::escape)) return first;  // the user is cancelling
    if (auto f = original->element->set_focus(); !f) {
        ilog().info("inline focus guard: refocusing the original field failed: {}", f.error().message());
        return first;
    }
    const auto start = rt.mono();
    for (;;) {
        if (rt.mono() - start >= 1500ms) {
            ilog().info("inline focus guard: the original field did not take focus back");
            return first;
        }
        std::int32_t pid = 0;
        if (auto client = a11y::create_automation(*s->automation))
            if (auto f = (*client)->focused_element(); f && *f) pid = iw::element_pid(**f);
        if (pid > 0 && (pid == target || iw::same_application(*s->desktop, pid, target))) break;
        rt.sleep(30ms);
    }
    rt.sleep(80ms);
    ilog().info("inline focus guard: brought the original field back in {} ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(rt.mono() - start).count());
    return check(rt, expected_pid, frontmost_guard_pid);
}

namespace {
bool text_input_role(std::string_view r) {
    return (r.find("Text") != std::string_view::npos && r != "StaticText") || r == "ComboBox";
}

// The file managers and the desktop shell of the program table: keys sent
// there rename, move or open files, so only their text boxes (a rename, the
// location bar, the shell's search) take them.
bool is_file_manager(std::string_view app) {
    return text::is_file_manager(app) || text::is_program_kind(app, text::ProgramKind::desktop_shell);
}

// The office suites of the program table, whose document canvas is a pane
// or a document, not a text element, while it takes typed text.
bool is_word_processor(std::string_view app) { return text::is_office_program(app); }
}  // namespace

IResult<void> check_keystroke_target(Runtime& rt, std::string_view stage, bool destructive) {
    auto s = rt.services();
    if (!s || !s->automation || !s->desktop) return plain_error(fmt::format("{}: no desktop to verify the focus on", stage));
    auto client = a11y::create_automation(*s->automation);
    if (!client) return inline_windows::platform_error(client.error());
    auto f = (*client)->focused_element();
    auto err_text = [&](const Result<pf::ElementPtr>& r) {
        return r ? std::string("the focused element is empty") : r.error().message();
    };
    if (!f || !*f) {
        // One read can fail on a busy desktop (the program answered late):
        // the focus is read once more before any keystroke is refused.
        rt.sleep(60ms);
        f = (*client)->focused_element();
    }
    if (!f || !*f) {
        if (destructive)
            return plain_error(fmt::format("{}: no focused element to verify ({}): refusing destructive keystrokes", stage,
                                           err_text(f)));
        const std::int32_t fg = iw::foreground_pid(*s->desktop);
        const std::string app = fg > 0 ? iw::app_name_for_pid(*s->desktop, fg) : std::string("unknown");
        if (fg <= 0 || app == "unknown")
            return plain_error(fmt::format(
                "{}: no focused element to verify ({}) and no resolvable foreground app: refusing synthetic input",
                stage, err_text(f)));
        if (is_file_manager(app))
            return plain_error(fmt::format(
                "{}: no focused element to verify ({}) while {} is frontmost: refusing synthetic input in a file manager",
                stage, err_text(f), app));
        return {};
    }
    pf::Element& e = **f;
    const std::int32_t pid = iw::element_pid(e);
    const pf::Role role = a11y::role_of(e);
    const std::string type = a11y::element_role(e);
    const std::string app = iw::app_name_for_pid(*s->desktop, pid);
    if (is_file_manager(app)) {
        if (text_input_role(type)) return {};
        return plain_error(fmt::format(
            "{}: focused element in {} is {}, not a text editor: refusing synthetic input in a file manager", stage, app, type));
    }
    if (is_word_processor(app) && a11y::is_generic_role(role)) return {};
    if (!destructive || iw::is_excel_grid(e, app)) return {};
    if (text_input_role(type)) return {};
    if (a11y::find_text_ancestor(**client, e)) return {};
    if (iw::is_terminal_app(app)) return {};
    if (iw::keyboard_only_composer(*s, **client, e, pid)) return {};
    return plain_error(fmt::format("{}: focused element is {} in {}, not a text editor: refusing destructive keystrokes",
                                   stage, type, app));
}

}  // namespace tarnwick::focus_guard
