#include "testing/other_os_words.h"

#include <array>
#include <string_view>

namespace tarnwick::testing {

namespace {

constexpr std::array kWords = {
    // macOS
    "macOS", "Mac OS", "Mac", "Macs", "System Settings", "System Preferences", "Privacy & Security", "iCloud",
    "Finder", "Keychain", "keychain", "Spotlight", "Launchpad", "Activity Monitor", "Gatekeeper",
    "Application Support", "Touch ID", "VoiceOver", "Dock Icon", "in Dock", "the Dock",
    // Windows
    "Windows", "File Explorer", "Explorer", "Control Panel", "Start menu", "Start Menu", "Task Manager",
    "Credential Manager", "Taskbar", "Windows Hello", "Microsoft Store", "registry", "Registry", "AppData", "%APPDATA%",
    "Program Files", ".exe", "PowerShell", "Command Prompt", "SmartScreen",
    // the other systems' programming interfaces, as log lines and help texts
    // would name them
    "UI Automation", "UIA", "SetWindowsHookExW", "Win32", "HWND", "conhost", "AXSecureTextField", "Accessibility trust",
    "option-key", "Keychain Access", "AX", "AXValue",
    // the other systems' keys and paths as a page or a guide would write them
    "Cmd+", "\u2318", "\u2325", "Option key", "Command key", "C:\\",
};

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::vector<std::string> other_os_words(std::string_view text) {
    std::vector<std::string> found;
    for (std::string_view w : kWords) {
        for (size_t at = text.find(w); at != std::string_view::npos; at = text.find(w, at + 1)) {
            const bool starts = at == 0 || !ascii_letter(text[at - 1]) || !ascii_letter(w.front());
            const size_t end = at + w.size();
            const bool ends = end == text.size() || !ascii_letter(text[end]) || !ascii_letter(w.back());
            if (starts && ends) {
                found.emplace_back(w);
                break;
            }
        }
    }
    return found;
}

}  // namespace tarnwick::testing
