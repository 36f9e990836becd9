#include "core/assistant/guide.h"

#include <vector>

#include "base/unicode.h"

namespace tarnwick::guide {
namespace {

// The manual. Release notes are kept short; the live values (version,
// platform, current keys) come with it in the tool answer and win over it.
constexpr std::string_view kManual =
    "# Tarnwick self-guide\r\n"
    "\r\n"
    "This guide ships inside the app and matches the running build. The tool answer that carries it also carries\r\n"
    "the live app version, the platform and the user's current shortcut keys: prefer those live values over\r\n"
    "anything stated here.\r\n"
    "\r\n"
    "## What Tarnwick is\r\n"
    "\r\n"
    "Tarnwick is a personal second brain on the user's computer. It reads the text on screen through the\r\n"
    "operating system's accessibility layer (no screenshots, no screen recordings), keeps everything on the\r\n"
    "device, answers questions about what the user saw and did, writes in the user's voice wherever they type,\r\n"
    "and reminds, briefs and nudges. It runs on the Linux desktop.\r\n"
    "\r\n"
    "## Features\r\n"
    "\r\n"
    "### Chat (the aquarium)\r\n"
    "\r\n"
    "<!-- chat:drop -->\r\n"
    "The drop is the small black pill at the screen edge. Click it to open the drop chat, which starts at most a\r\n"
    "third of the screen tall and can be resized by dragging its far end; it tucks back into the drop after two\r\n"
    "minutes without use. The plus button starts a new chat; opening again within 30 minutes brings the last\r\n"
    "conversation back. The expanded chat window stays above other apps and has a sidebar of all chats with\r\n"
    "search; chats can be renamed (Enter saves, Esc cancels; a name the user picks is never changed) and\r\n"
    "deleted. Ctrl+, opens the Dashboard. Drag the drop to latch it to any edge or corner; hide it with a\r\n"
    "right-click or the \"Hide the drop\" toggle. \"Push to open\" (off by default) opens it when the pointer\r\n"
    "presses against the edge. A red dot shows while recording. Notifications come out of the drop: Reply turns\r\n"
    "one into a chat, a dismissed one is gone for good, an unopened one tucks back as an orange dot and\r\n"
    "disappears after an hour.\r\n"
    "<!-- /chat -->\r\n"
    "<!-- chat:panel -->\r\n"
    "The chat panel is the slim bar at the screen edge. It expands on hover or click and can be dragged, pinned\r\n"
    "and resized. The Threads list keeps past chats, which can be renamed and deleted. The Inbox holds messages\r\n"
    "Tarnwick sent on its own, with an unread count and Mark all as read.\r\n"
    "<!-- /chat -->\r\n"
    "\r\n"
    "### Inline rewrite (the Tarnwick key)\r\n"
    "\r\n"
    "Tap the Tarnwick key (right Shift by default) in any text field: with an instruction\r\n"
    "typed in the field, with text selected, or in an empty field. Start the field with \"/g\" to talk to\r\n"
    "Tarnwick directly. The key and the fallback chord are set on the Inline rewrite settings page. While it\r\n"
    "works, the quib sits by the caret; a click on it or Esc cancels, and the field is not touched until the\r\n"
    "result is ready.\r\n"
    "\r\n"
    "### Edit mode\r\n"
    "\r\n"
    "Double-tap the Tarnwick key, or use the quib's pen button: a command bar over the focused field takes typed\r\n"
    "or spoken instructions. Enter, a single tap of the key or the send button sends; the bar stays open between\r\n"
    "instructions; a tap with nothing typed closes it.\r\n"
    "\r\n"
    "### Voice dictation\r\n"
    "\r\n"
    "Hold the dictation key (set on the Voice dictation settings page) and speak; release to insert punctuated\r\n"
    "text. Double-tap the key, or add left Ctrl while holding, to latch hands-free dictation.\r\n"
    "\r\n"
    "### Talk to Tarnwick (hold the Tarnwick key)\r\n"
    "\r\n"
    "With voice dictation on, hold the Tarnwick key, speak and let go: the result replaces the draft or the\r\n"
    "highlighted text in the user's tone. With no text field focused the words go to the chat.\r\n"
    "\r\n"
    "### Memory\r\n"
    "\r\n"
    "Everything is stored locally and deduplicated: the chronicle (hour, day, week, month, year), the wiki of\r\n"
    "people, projects, companies, tools and topics (shown on the Memory map page), follow-ups, time tracking with\r\n"
    "project rules, and the identity profile on the About you page.\r\n"
    "\r\n"
    "### Reminders and scheduled prompts\r\n"
    "\r\n"
    "One-off reminders, recurring prompts and interval checks are set up by asking in chat; they fire as chat\r\n"
    "messages.\r\n"
    "\r\n"
    "### Briefs and nudges\r\n"
    "\r\n"
    "The morning brief arrives around 8:45 and the evening wrap around 16:45, with occasional capped nudges.\r\n"
    "<!-- chat:drop -->\r\n"
    "Notifications not caught live wait behind the orange dot for up to an hour.\r\n"
    "<!-- /chat -->\r\n"
    "<!-- chat:panel -->\r\n"
    "They land in the chat inbox.\r\n"
    "<!-- /chat -->\r\n"
    "\r\n"
    "### Privacy controls\r\n"
    "\r\n"
    "Capture can be paused from chat, the Privacy page or the tray, for a time or indefinitely. Sign-in and\r\n"
    "password pages, banks and money accounts, health services, adult sites, password managers and\r\n"
    "private-browsing windows are never captured. The Ignore list page (or a request in chat) adds apps and\r\n"
    "sites. Passwords, API keys, tokens, private keys, card numbers and similar secrets are masked by pattern at\r\n"
    "capture time. All data stays on the device.\r\n"
    "\r\n"
    "### Claude Desktop and other AI clients (MCP)\r\n"
    "\r\n"
    "Tarnwick runs a local MCP server and registers it with supported AI clients; the MCP settings page shows the\r\n"
    "command for connecting one by hand.\r\n"
    "\r\n"
    "### Settings overview\r\n"
    "\r\n"
    "<!-- chat:drop -->\r\n"
    "Settings (the Dashboard) opens from the Dashboard icon on the drop, the Dashboard button in the chat, or the\r\n"
    "tray menu.\r\n"
    "<!-- /chat -->\r\n"
    "<!-- chat:panel -->\r\n"
    "Settings (the Dashboard) opens from the Dashboard button in the chat panel or the tray menu.\r\n"
    "<!-- /chat -->\r\n"
    "The sidebar groups the pages: Overview, Features, Memory, Account (Account, Privacy, Ignore list) and Help &\r\n"
    "community.\r\n"
    "\r\n"
    "### Quitting Tarnwick\r\n"
    "\r\n"
    "<!-- chat:drop -->\r\n"
    "Quit from the tray icon menu, by right-clicking the drop, or with Quit Tarnwick at the bottom of the\r\n"
    "Settings sidebar.\r\n"
    "<!-- /chat -->\r\n"
    "<!-- chat:panel -->\r\n"
    "Quit from the tray icon menu, by right-clicking the bar, or with Quit Tarnwick at the bottom of the Settings\r\n"
    "sidebar.\r\n"
    "<!-- /chat -->\r\n"
    "\r\n"
    "## Release notes\r\n"
    "\r\n"
    "### Current version 0.1.67 - 0.1.69\r\n"
    "\r\n"
    "- **Steadier background service**: the desktop program restarts the background service when it stops and tells you plainly when it cannot.\r\n"
    "\r\n"
    "### 0.1.66\r\n"
    "\r\n"
    "<!-- chat:drop -->\r\n"
    "- **Chat fixes**: the drop chat keeps its place and its draft.\r\n"
    "<!-- /chat -->\r\n";

}  // namespace

std::string_view manual_text() { return kManual; }

std::string render_guide_text(std::string_view text, ChatSurface surface) {
    enum class Mode { drop, panel, all } mode = Mode::all;
    const Mode want = surface == ChatSurface::drop ? Mode::drop : Mode::panel;
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto t = text::trim_ws(line);
        if (t == "<!-- /chat -->") mode = Mode::all;
        else if (t == "<!-- chat:panel -->") mode = Mode::panel;
        else if (t == "<!-- chat:drop -->") mode = Mode::drop;
        else if (mode == Mode::all || mode == want) {
            if (!first) out += '\n';
            out += line;
            first = false;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out + "\n";
}

std::string render_self_guide(ChatSurface surface) { return render_guide_text(kManual, surface); }

}  // namespace tarnwick::guide
