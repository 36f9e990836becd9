// Window manager, clipboard, input and credential store of the simulated desktop.
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/errors.h"
#include "platform/sim/services.h"
#include "platform/sim/utf16.h"

namespace tarnwick::platform::sim {

namespace {

Result<void> injected(State& s, std::string_view op) REQUIRES(s.mu) {
    if (auto code = s.injected_failure(op)) return fail(sim_error(std::string(op) + " failed: " + *code, *code));
    return {};
}

// Text as a buffer of the given size in UTF-16 units would hold it.
std::string cut_to_buffer(const std::string& text, std::size_t buffer_units) {
    if (buffer_units == 0) return {};
    std::u16string u = to_utf16(text);
    return to_utf8(cut_units(u, buffer_units - 1));
}

class SimDesktopService final : public Desktop {
public:
    explicit SimDesktopService(std::shared_ptr<State> s, bool window_list = true)
        : s_(std::move(s)), window_list_(window_list) {}

    Result<WindowHandle> foreground_window() override {
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "foreground_window"));
        if (s_->foreground == no_window || !s_->window(s_->foreground))
            return fail(sim_error("there is no foreground window", errc::no_foreground));
        return s_->foreground;
    }

    Result<std::string> window_title(WindowHandle w, std::size_t buffer_units) override {
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "window_title"));
        Window* win = s_->window(w);
        if (!win) return fail(sim_error("no such window", errc::element_gone));
        return cut_to_buffer(win->title, buffer_units);
    }

    std::size_t window_title_length(WindowHandle w) override {
        MutexLock lock(s_->mu);
        Window* win = s_->window(w);
        return win ? to_utf16(win->title).size() : 0;
    }

    Result<std::string> window_class(WindowHandle w, std::size_t buffer_units) override {
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "window_class"));
        Window* win = s_->window(w);
        if (!win) return fail(sim_error("no such window", errc::element_gone));
        return cut_to_buffer(win->class_name, buffer_units);
    }

    bool is_tool_window(WindowHandle w) override {
        MutexLock lock(s_->mu);
        Window* win = s_->window(w);
        return win && win->tool;
    }

    WindowHandle ancestor(WindowHandle w, AncestorKind kind) override {
        MutexLock lock(s_->mu);
        Window* win = s_->window(w);
        if (!win) return no_window;
        switch (kind) {
            case AncestorKind::parent: return win->parent;
            case AncestorKind::root: return s_->top_level_of(w);
            case AncestorKind::root_owner: {
                WindowHandle cur = s_->top_level_of(w);
                for (int guard = 0; guard < 64; ++guard) {
                    Window* c = s_->window(cur);
                    if (!c || c->owner == no_window || !s_->window(c->owner)) return cur;
                    cur = s_->top_level_of(c->owner);
                }
                return cur;
            }
        }
        return no_window;
    }

    WindowHandle owner(WindowHandle w) override {
        MutexLock lock(s_->mu);
        Window* win = s_->window(w);
        return win ? win->owner : no_window;
    }

    ProcessId window_process_id(WindowHandle w) override {
        MutexLock lock(s_->mu);
        Window* win = s_->window(w);
        return win ? win->pid : 0;
    }

    ThreadId window_thread_id(WindowHandle w) override {
        MutexLock lock(s_->mu);
        Window* win = s_->window(w);
        return win ? win->tid : 0;
    }

    bool is_window(WindowHandle w) override {
        MutexLock lock(s_->mu);
        return s_->window(w) != nullptr;
    }

    bool is_window_visible(WindowHandle w) override {
        MutexLock lock(s_->mu);
        // A child is visible only when its ancestors are.
        for (int guard = 0; guard < 64; ++guard) {
            Window* win = s_->window(w);
            if (!win || !win->visible) return false;
            if (win->parent == no_window) return true;
            w = win->parent;
        }
        return false;
    }

    Result<Rect> window_rect(WindowHandle w) override {
        MutexLock lock(s_->mu);
        Window* win = s_->window(w);
        if (!win) return fail(sim_error("no such window", errc::element_gone));
        return win->rect;
    }

    std::uint32_t window_dpi(WindowHandle w) override {
        MutexLock lock(s_->mu);
        Window* win = s_->window(w);
        return win ? win->dpi : 0;
    }

    Result<std::int32_t> accessible_child_count(WindowHandle w) override {
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "accessible_object"));
        Window* win = s_->window(w);
        if (!win) return fail(sim_error("no such window", errc::element_gone));
        if (win->a11y_asleep && !win->wake_at) win->wake_at = s_->now() + win->wake_ms;
        const Node* root = s_->node(win->root);
        if (!root || s_->hidden(*root)) return 0;
        std::int32_t count = 0;
        for (NodeId c : root->children)
            if (const Node* cn = s_->node(c); cn && cn->alive && !s_->hidden(*cn)) ++count;
        return count;
    }

    std::vector<WindowHandle> top_level_windows() override {
        if (!window_list_) return {};
        MutexLock lock(s_->mu);
        return s_->z_order;
    }

    std::vector<WindowHandle> child_windows(WindowHandle w) override {
        if (!window_list_) return {};
        MutexLock lock(s_->mu);
        std::vector<WindowHandle> out;
        collect(w, out);
        return out;
    }

    Result<std::string> process_image_path(ProcessId pid, std::size_t buffer_units) override {
        MutexLock lock(s_->mu);
        const Process* p = TW_TRY(process(pid, "process_image"));
        if (to_utf16(p->image).size() + 1 > buffer_units)
            return fail(sim_error("the image path does not fit the buffer", errc::invalid_argument));
        return p->image;
    }

    Result<ProcessId> parent_process_id(ProcessId pid) override {
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "process_parent"));
        auto it = s_->processes.find(pid);
        if (pid == 0 || it == s_->processes.end()) return fail(sim_error("no such process", errc::element_gone));
        return it->second.parent;
    }

    Result<std::uint64_t> process_start_time(ProcessId pid) override {
        MutexLock lock(s_->mu);
        const Process* p = TW_TRY(process(pid, "process_times"));
        return p->start_time;
    }

    Result<std::vector<std::string>> process_arguments(ProcessId pid) override {
        MutexLock lock(s_->mu);
        const Process* p = TW_TRY(process(pid, "process_arguments"));
        return p->arguments;
    }

private:
    Result<const Process*> process(ProcessId pid, std::string_view op) REQUIRES(s_->mu) {
        TW_TRY(injected(*s_, op));
        auto it = s_->processes.find(pid);
        if (pid == 0 || it == s_->processes.end()) return fail(sim_error("no such process", errc::element_gone));
        if (!it->second.access.empty())
            return fail(sim_error("the process cannot be opened: " + it->second.access, it->second.access));
        return &it->second;
    }
    void collect(WindowHandle w, std::vector<WindowHandle>& out) REQUIRES(s_->mu) {
        Window* win = s_->window(w);
        if (!win) return;
        for (WindowHandle c : win->children) {
            out.push_back(c);
            collect(c, out);
        }
    }
    std::shared_ptr<State> s_;
    bool window_list_ = true;
};

// ---------------------------------------------------------------- clipboard

class SimClipboardSession final : public ClipboardSession {
public:
    explicit SimClipboardSession(std::shared_ptr<State> s) : s_(std::move(s)) {}
    ~SimClipboardSession() override {
        MutexLock lock(s_->mu);
        s_->clip_open = false;
    }

    Result<std::string> data(ClipboardFormat format) override {
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "clipboard_read"));
        auto it = s_->clip.find(format);
        if (it == s_->clip.end()) return fail(sim_error("the format is not on the clipboard", errc::not_found));
        return it->second;
    }

    Result<std::vector<ClipboardFormat>> formats() override {
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "clipboard_read"));
        std::vector<ClipboardFormat> out;
        for (const auto& [f, bytes] : s_->clip) out.push_back(f);
        return out;
    }

    Result<std::string> text() override {
        std::string bytes = TW_TRY(data(unicode_text_format));
        std::u16string u;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const char16_t c = static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                     (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
            if (c == u'\0') break;
            u.push_back(c);
        }
        return to_utf8(u);
    }

    Result<void> empty() override {
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "clipboard_write"));
        s_->clip.clear();
        s_->clip_owner = static_cast<ProcessId>(::getpid());
        s_->bump_clip_seq();
        s_->note_clip_change(static_cast<std::int32_t>(::getpid()));
        emptied_ = true;
        return {};
    }

    Result<void> set_data(ClipboardFormat format, std::string bytes) override {
        MutexLock lock(s_->mu);
        if (!emptied_) return fail(sim_error("the clipboard must be emptied before it is written", errc::access_denied));
        TW_TRY(injected(*s_, "clipboard_write"));
        s_->clip[format] = std::move(bytes);
        s_->bump_clip_seq();
        return {};
    }

    Result<void> set_text(std::string_view utf8) override {
        std::u16string u = to_utf16(utf8);
        u.push_back(u'\0');
        std::string bytes;
        for (char16_t c : u) {
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
        return set_data(unicode_text_format, std::move(bytes));
    }

private:
    std::shared_ptr<State> s_;
    bool emptied_ = false;
};

class SimClipboard final : public Clipboard {
public:
    explicit SimClipboard(std::shared_ptr<State> s) : s_(std::move(s)) {}

    std::uint32_t sequence_number() override {
        MutexLock lock(s_->mu);
        if (s_->injected_failure("clipboard_sequence")) return 0;
        s_->land_late_copy();
        return s_->clip_seq;
    }

    void notify_changes(std::function<void()> changed) override {
        MutexLock lock(s_->mu);
        s_->clip_listener = std::move(changed);
    }

    std::optional<std::int32_t> owner_process() override {
        MutexLock lock(s_->mu);
        s_->land_late_copy();
        return static_cast<std::int32_t>(s_->clip_owner);
    }

    std::vector<ClipboardChange> changes_since(std::uint32_t after) override {
        MutexLock lock(s_->mu);
        if (s_->injected_failure("clipboard_sequence")) return {};
        s_->land_late_copy();
        std::vector<ClipboardChange> out;
        for (const auto& c : s_->clip_changes)
            if (c.sequence > after) out.push_back(c);
        return out;
    }

    bool wait_for_change(std::uint32_t after, std::chrono::milliseconds timeout) override {
        MutexLock lock(s_->mu);
        s_->land_late_copy();
        return s_->clip_cv.wait_for(s_->mu, timeout, [&]() REQUIRES(s_->mu) { return s_->clip_seq != after; });
    }

    ClipboardFormat register_format(std::string_view name) override {
        MutexLock lock(s_->mu);
        if (s_->injected_failure("register_format")) return 0;
        return s_->register_format(name);
    }

    bool is_format_available(ClipboardFormat format) override {
        MutexLock lock(s_->mu);
        return s_->clip.contains(format);
    }

    Result<std::unique_ptr<ClipboardSession>> open() override {
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "clipboard_open"));
        s_->land_late_copy();
        if (s_->clip_held || s_->clip_open)
            return fail(sim_error("another program has the clipboard open", errc::busy));
        s_->clip_open = true;
        return std::unique_ptr<ClipboardSession>(std::make_unique<SimClipboardSession>(s_));
    }

private:
    std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------- input

std::atomic<ThreadId> next_thread_id{1000};
thread_local ThreadId this_thread_id = 0;

ThreadId my_thread_id() {
    if (this_thread_id == 0) this_thread_id = next_thread_id.fetch_add(1);
    return this_thread_id;
}

// The desktop's presses and releases of some keys, each stamped by the
// desktop's clock as it is made.
class SimKeyFeed final : public KeyFeed {
public:
    SimKeyFeed(std::shared_ptr<State> s, std::span<const Key> keys) : s_(std::move(s)) {
        l_ = std::make_shared<KeyListener>();
        l_->keys.assign(keys.begin(), keys.end());
        MutexLock lock(s_->mu);
        for (const Key k : keys) l_->down.push_back(s_->keys_down.contains(k));
        initial_ = l_->down;
        s_->key_listeners.push_back(l_);
    }
    std::vector<bool> initial() const override { return initial_; }
    std::vector<KeyChange> take() override {
        MutexLock lock(s_->mu);
        return std::exchange(l_->queue, {});
    }
    bool wait(std::optional<std::chrono::milliseconds> timeout, const std::stop_token& stop) override {
        MutexLock lock(s_->mu);
        const auto changed = [&]() REQUIRES(s_->mu) { return !l_->queue.empty(); };
        if (!timeout) return s_->key_cv.wait(s_->mu, stop, changed);
        return s_->key_cv.wait_for(s_->mu, stop, *timeout, changed);
    }
    bool alive() const override { return true; }

private:
    std::shared_ptr<State> s_;
    std::shared_ptr<KeyListener> l_;  // read and written under the desktop's lock
    std::vector<bool> initial_;
};

class SimInput final : public Input {
public:
    explicit SimInput(std::shared_ptr<State> s) : s_(std::move(s)) {}

    std::unique_ptr<KeyFeed> open_key_feed(std::span<const Key> keys) override {
        return std::make_unique<SimKeyFeed>(s_, keys);
    }

    Result<std::size_t> send_input(std::span<const KeyRecord> records) override {
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "send_input"));
        for (const KeyRecord& r : records) s_->apply_key(r, true);
        return records.size();
    }

    bool is_key_down(Key key) override {
        MutexLock lock(s_->mu);
        return s_->keys_down.contains(key);
    }

    KeyState key_state(Key key) override {
        MutexLock lock(s_->mu);
        KeyState k{s_->keys_down.contains(key), s_->pressed_since.contains(key)};
        s_->pressed_since.erase(key);
        return k;
    }

    Result<std::uint32_t> last_input_tick() override {
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "last_input"));
        return static_cast<std::uint32_t>(s_->last_input_ms);
    }

    std::uint32_t tick_count() override {
        MutexLock lock(s_->mu);
        return static_cast<std::uint32_t>(s_->now());
    }

    ThreadId current_thread_id() override {
        const ThreadId id = my_thread_id();
        MutexLock lock(s_->mu);
        s_->pointer_watchers.try_emplace(id);
        return id;
    }

    Result<void> watch_pointer(PointerEventProc proc) override {
        const ThreadId id = my_thread_id();
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "pointer_watch"));
        PointerWatcher& t = s_->pointer_watchers[id];
        t.proc = std::move(proc);
        t.installed = true;
        // The scene's scripted clicks go to the first hook only.
        if (!s_->scripted_clicks.empty()) {
            t.queue.insert(t.queue.end(), s_->scripted_clicks.begin(), s_->scripted_clicks.end());
            s_->scripted_clicks.clear();
            s_->last_input_ms = s_->now();
            s_->pointer_cv.notify_all();
        }
        return {};
    }

    void run_pointer_watch() override {
        const ThreadId id = my_thread_id();
        MutexLock lock(s_->mu);
        for (;;) {
            PointerWatcher& t = s_->pointer_watchers[id];
            s_->pointer_cv.wait(s_->mu, [&]() REQUIRES(s_->mu) { return t.quit || !t.queue.empty(); });
            if (!t.queue.empty()) {
                PointerEvent ev = t.queue.front();
                t.queue.pop_front();
                PointerEventProc proc = t.installed ? t.proc : PointerEventProc{};
                lock.unlock();
                if (proc) proc(ev);
                lock.lock();
                continue;
            }
            t.quit = false;
            return;
        }
    }

    void unwatch_pointer() override {
        const ThreadId id = my_thread_id();
        MutexLock lock(s_->mu);
        auto it = s_->pointer_watchers.find(id);
        if (it == s_->pointer_watchers.end()) return;
        it->second.installed = false;
        it->second.proc = nullptr;
        it->second.queue.clear();
    }

    Result<void> end_pointer_watch(ThreadId thread) override {
        MutexLock lock(s_->mu);
        auto it = s_->pointer_watchers.find(thread);
        if (it == s_->pointer_watchers.end()) return fail(sim_error("the thread has no message queue", errc::not_found));
        it->second.quit = true;
        s_->pointer_cv.notify_all();
        return {};
    }

private:
    std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------- credentials

class SimCredentials final : public CredentialStore {
public:
    explicit SimCredentials(std::shared_ptr<State> s) : s_(std::move(s)) {}

    Result<void> write(const Credential& c) override {
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "credential_write"));
        if (c.target.empty() || to_utf16(c.target).size() > 32767)
            return fail(sim_error("the target name must have 1 to 32767 characters", errc::invalid_argument));
        if (to_utf16(c.user_name).size() > 513)
            return fail(sim_error("the user name has more than 513 characters", errc::invalid_argument));
        if (c.secret.size() > max_credential_secret_bytes)
            return fail(sim_error("the secret has more than " + std::to_string(max_credential_secret_bytes) + " bytes",
                                  errc::invalid_argument));
        s_->credentials[c.target] = c;
        return {};
    }

    Result<Credential> read(std::string_view target) override {
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "credential_read"));
        auto it = s_->credentials.find(target);
        if (it == s_->credentials.end()) return fail(sim_error("no credential of that name", errc::not_found));
        return it->second;
    }

    Result<void> remove(std::string_view target) override {
        MutexLock lock(s_->mu);
        TW_TRY(injected(*s_, "credential_remove"));
        auto it = s_->credentials.find(target);
        if (it == s_->credentials.end()) return fail(sim_error("no credential of that name", errc::not_found));
        s_->credentials.erase(it);
        return {};
    }

private:
    std::shared_ptr<State> s_;
};

}  // namespace

std::shared_ptr<Desktop> make_desktop(std::shared_ptr<State> s, bool window_list) {
    return std::make_shared<SimDesktopService>(std::move(s), window_list);
}
std::shared_ptr<Clipboard> make_clipboard(std::shared_ptr<State> s) { return std::make_shared<SimClipboard>(std::move(s)); }
std::shared_ptr<Input> make_input(std::shared_ptr<State> s) { return std::make_shared<SimInput>(std::move(s)); }
std::shared_ptr<CredentialStore> make_credentials(std::shared_ptr<State> s) {
    return std::make_shared<SimCredentials>(std::move(s));
}

}  // namespace tarnwick::platform::sim
