#include "gui/handlers/rich_copy.h"

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "gui/commands/args.h"

namespace tarnwick::gui::handlers {

namespace {

// Another program may hold the clipboard for a moment: eleven attempts in
// all, giving up the thread's time slice between them.
constexpr int kOpenAttempts = 11;

// A failed clipboard call as one line: its code and its message.
std::string os_error(const Error& e) {
    return "OSError(" + (e.code().empty() ? std::string("unknown") : e.code()) + "): " + e.message();
}

Result<std::unique_ptr<platform::ClipboardSession>> open_clipboard(platform::Clipboard& cb) {
    for (int attempt = 1;; ++attempt) {
        auto s = cb.open();
        if (s) return s;
        if (attempt == kOpenAttempts) return fail(os_error(s.error()));
        std::this_thread::yield();
    }
}

}  // namespace

Result<void> set_clipboard_text(platform::Clipboard& clipboard, std::string_view text) {
    auto session = TW_TRY(open_clipboard(clipboard));
    (void)session->empty();  // a failed empty still lets the text be handed over
    if (auto r = session->set_text(text); !r) return fail(os_error(r.error()));
    return {};  // the session closes the clipboard as it goes
}

Result<void> copy_rich_text(platform::Clipboard& clipboard, std::string_view plain, std::string_view rtf,
                            std::optional<std::string_view> html) {
    const auto format = clipboard.register_format(kRichTextFormat);
    if (format == 0) return fail("the rich text clipboard format is unavailable");
    const auto html_format = html ? clipboard.register_format(platform::html_format) : 0;
    if (html && html_format == 0) return fail("the HTML clipboard format is unavailable");
    auto session = TW_TRY(open_clipboard(clipboard));
    if (auto r = session->empty(); !r) return fail(os_error(r.error()));
    // RTF goes over as its bytes: X selections carry their length, so no
    // terminating zero is added.
    if (auto r = session->set_data(format, std::string(rtf)); !r)
        return fail("the clipboard refused the Rtf flavor: " + os_error(r.error()));
    // HTML as the chat draws it, for the programs that paste formatting
    // from text/html rather than RTF.
    if (html)
        if (auto r = session->set_data(html_format, std::string(*html)); !r)
            return fail("the clipboard refused the Html flavor: " + os_error(r.error()));
    if (auto r = session->set_text(plain); !r)
        return fail("the clipboard refused the Plain flavor: " + os_error(r.error()));
    return {};
}

void register_clipboard_commands(CommandTable& table, ClipboardSource source) {
    // One rich copy at a time: each one empties the clipboard and writes two
    // formats, which another copy must not interleave.
    auto rich_copy_lock = std::make_shared<std::mutex>();
    register_command(table, "tutorial_set_clipboard",
                     [source](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
                         auto text = TW_TRY(args::text(a, ctx, "text"));
                         auto cb = TW_TRY(source());
                         TW_TRY(set_clipboard_text(*cb, text));
                         return nlohmann::json(nullptr);
                     });
    register_command(table, "copy_rich_text",
                     [source, rich_copy_lock](const nlohmann::json& a, CommandContext& ctx) -> Result<nlohmann::json> {
                         auto plain = TW_TRY(args::text(a, ctx, "plain"));
                         auto rtf = TW_TRY(args::text(a, ctx, "rtf"));
                         auto html = TW_TRY(args::opt_text(a, ctx, "html"));
                         auto cb = TW_TRY(source());
                         std::lock_guard hold(*rich_copy_lock);
                         TW_TRY(copy_rich_text(*cb, plain, rtf,
                                               html ? std::optional<std::string_view>(*html) : std::nullopt));
                         return nlohmann::json(nullptr);
                     });
}

}  // namespace tarnwick::gui::handlers
