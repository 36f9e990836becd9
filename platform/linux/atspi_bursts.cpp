// A tree read in bursts: the calls a walk of the tree would make, sent to
// the programs many at a time and their answers kept as the walk would
// keep them, so the walk that follows takes the tree from the cache.
#include <atspi/atspi.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/unicode.h"
#include "platform/linux/atspi_context.h"

namespace tarnwick::platform::linux_backend {

// libatspi's own reader of an object reference (bus name and path) in a
// message: it hands out the one shared object of that reference.
extern "C" AtspiAccessible* _atspi_dbus_consume_accessible(DBusMessageIter* iter);

namespace {

// Calls sent to the programs as they are made and their answers handed on
// as they come. A call answered before the next is sent costs a round trip
// and a wake-up of each side, which is most of a page's reading when a
// browser answers thousands of them one by one; sent while others wait,
// the program answers one after the other and the answers arrive many to a
// read, and the answers taken meanwhile make the next calls. At most this
// many wait for their answers at once.
constexpr std::size_t kBurstWindow = 512;

bool is_late_error(const char* name) {
    const std::string_view n = name ? name : "";
    return n == DBUS_ERROR_NO_REPLY || n == DBUS_ERROR_TIMEOUT || n == DBUS_ERROR_TIMED_OUT;
}

bool is_unknown_call(const char* name) {
    const std::string_view n = name ? name : "";
    return n == DBUS_ERROR_UNKNOWN_METHOD || n == DBUS_ERROR_UNKNOWN_INTERFACE || n == DBUS_ERROR_NOT_SUPPORTED ||
           n == DBUS_ERROR_UNKNOWN_PROPERTY;
}

class Burst {
public:
    explicit Burst(int timeout_ms) : timeout_ms_(timeout_ms) {}
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;
    ~Burst() {
        for (auto& w : conns_) {
            if (w->filtered) dbus_connection_remove_filter(w->conn, take_answer, w.get());
            dbus_connection_unref(w->conn);
        }
        for (auto& c : calls_)
            if (c.message) dbus_message_unref(c.message);
        for (auto* m : answers_)
            if (m) dbus_message_unref(m);
    }

    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    // A call to the program `bus` over `conn`.
    std::size_t call(DBusConnection* conn, const std::string& bus, const char* path, const char* iface,
                     const char* method) {
        calls_.push_back({waiting_of(conn), dbus_message_new_method_call(bus.c_str(), path, iface, method)});
        answers_.push_back(nullptr);
        return calls_.size() - 1;
    }
    // A property of the element's accessible interface, or all of them
    // (`property` null).
    std::size_t property(DBusConnection* conn, const std::string& bus, const char* path, const char* property) {
        const std::size_t at = call(conn, bus, path, "org.freedesktop.DBus.Properties", property ? "Get" : "GetAll");
        const char* iface = "org.a11y.atspi.Accessible";
        if (auto* m = calls_[at].message) {
            if (property) dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
            else dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_INVALID);
        }
        return at;
    }
    std::size_t whole_text(DBusConnection* conn, const std::string& bus, const char* path) {
        const std::size_t at = call(conn, bus, path, "org.a11y.atspi.Text", "GetText");
        dbus_int32_t from = 0, to = -1;
        if (auto* m = calls_[at].message) dbus_message_append_args(m, DBUS_TYPE_INT32, &from, DBUS_TYPE_INT32, &to, DBUS_TYPE_INVALID);
        return at;
    }

    // Sends the calls made so far and those `answered` makes, handing it
    // each call as its answer came, until none is left. False when a
    // program did not answer in time or went away: the calls not sent by
    // then are not sent at all, and what was not answered stays to be read
    // one by one, each call with its own time limit, as any reading does.
    // The calls are sent plainly and their answers taken by their serials
    // as each connection hands out what it read: a call sent to wait for
    // its answer has libdbus make the error it would give on a timeout and
    // a timer for it in the main loop, which cost as much as the call.
    template <class Answered>
    bool run(Answered&& answered) {
        const auto limit = std::chrono::milliseconds(timeout_ms_);
        auto last = std::chrono::steady_clock::now();
        std::size_t next = 0;
        for (;;) {
            for (; next < calls_.size() && waiting_ < kBurstWindow; ++next) {
                Call& c = calls_[next];
                dbus_uint32_t serial = 0;
                // A call that could not be sent stands unanswered.
                if (!c.message || !c.on->filter() || !dbus_connection_send(c.on->conn, c.message, &serial)) {
                    ready_.push_back(next);
                    continue;
                }
                c.on->at.emplace(serial, next);
                ++waiting_;
            }
            // What each connection read already: the answers among it
            // taken, anything else handed to its own handlers.
            for (auto& w : conns_)
                if (w->filtered)
                    while (dbus_connection_dispatch(w->conn) == DBUS_DISPATCH_DATA_REMAINS) {
                    }
            bool late = false;
            for (auto& w : conns_) late = late || w->late;
            if (late) return false;
            if (!ready_.empty()) {
                last = std::chrono::steady_clock::now();
                std::vector<std::size_t> now;
                now.swap(ready_);
                for (std::size_t at : now) answered(at);
                continue;
            }
            if (waiting_ == 0) {
                if (next < calls_.size()) continue;
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(last + limit - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // Waits on a connection that has calls out; with calls out on
            // several, only briefly on each in turn.
            std::size_t out = 0;
            for (auto& w : conns_) out += w->at.empty() ? 0 : 1;
            for (auto& w : conns_) {
                if (w->at.empty()) continue;
                const int ms = out > 1 ? 1 : static_cast<int>(left.count());
                if (!dbus_connection_read_write(w->conn, ms)) return false;
                if (out > 1) continue;
                break;
            }
        }
    }

    // The answer of a call when it has the signature, else null.
    DBusMessage* answer(std::size_t at, std::string_view signature) const {
        if (at == none || at >= answers_.size() || !answers_[at]) return nullptr;
        DBusMessage* r = answers_[at];
        if (dbus_message_get_type(r) != DBUS_MESSAGE_TYPE_METHOD_RETURN) return nullptr;
        return signature == dbus_message_get_signature(r) ? r : nullptr;
    }
    // Whether the program answered that it does not know the call.
    bool unknown(std::size_t at) const {
        if (at == none || at >= answers_.size() || !answers_[at]) return false;
        DBusMessage* r = answers_[at];
        return dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_ERROR && is_unknown_call(dbus_message_get_error_name(r));
    }
    // Lets go of an answer read.
    void done(std::size_t at) {
        if (at == none || at >= answers_.size() || !answers_[at]) return;
        dbus_message_unref(answers_[at]);
        answers_[at] = nullptr;
    }

private:
    // The calls waiting for their answers on one connection, by serial.
    struct Waiting {
        Burst* burst;
        DBusConnection* conn;
        std::unordered_map<dbus_uint32_t, std::size_t> at;
        bool filtered = false;
        bool late = false;  // the bus answered for a program that did not
        bool filter() {
            if (!filtered) filtered = dbus_connection_add_filter(conn, take_answer, this, nullptr);
            return filtered;
        }
    };
    struct Call {
        Waiting* on;
        DBusMessage* message;
    };

    Waiting* waiting_of(DBusConnection* conn) {
        for (auto& w : conns_)
            if (w->conn == conn) return w.get();
        conns_.push_back(std::make_unique<Waiting>(Waiting{this, dbus_connection_ref(conn), {}}));
        return conns_.back().get();
    }

    static DBusHandlerResult take_answer(DBusConnection*, DBusMessage* m, void* data) {
        auto* w = static_cast<Waiting*>(data);
        const int type = dbus_message_get_type(m);
        if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR)
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        auto it = w->at.find(dbus_message_get_reply_serial(m));
        if (it == w->at.end()) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        Burst& b = *w->burst;
        if (type == DBUS_MESSAGE_TYPE_ERROR && is_late_error(dbus_message_get_error_name(m))) w->late = true;
        else b.answers_[it->second] = dbus_message_ref(m);
        b.ready_.push_back(it->second);
        w->at.erase(it);
        --b.waiting_;
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    int timeout_ms_;
    std::vector<std::unique_ptr<Waiting>> conns_;
    std::vector<Call> calls_;
    std::vector<DBusMessage*> answers_;
    std::vector<std::size_t> ready_;  // answered, not yet handed on
    std::size_t waiting_ = 0;
};

std::optional<std::uint32_t> answer_u32(DBusMessage* r) {
    if (!r) return std::nullopt;
    DBusMessageIter it;
    dbus_message_iter_init(r, &it);
    dbus_uint32_t v = 0;
    dbus_message_iter_get_basic(&it, &v);
    return v;
}

std::optional<std::uint64_t> answer_states(DBusMessage* r) {
    if (!r) return std::nullopt;
    DBusMessageIter it, st;
    dbus_message_iter_init(r, &it);
    dbus_message_iter_recurse(&it, &st);
    std::uint64_t out = 0;
    for (int word = 0; word < 2 && dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_UINT32; ++word) {
        dbus_uint32_t bits = 0;
        dbus_message_iter_get_basic(&st, &bits);
        out |= static_cast<std::uint64_t>(bits) << (32 * word);
        dbus_message_iter_next(&st);
    }
    return out;
}

std::optional<std::string> answer_string(DBusMessage* r) {
    if (!r) return std::nullopt;
    DBusMessageIter it;
    dbus_message_iter_init(r, &it);
    return text::from_utf8_lossy(read_string(&it));
}

// The name or the number of children in a property's answer (a variant).
void read_property_value(const std::string& key, DBusMessageIter* variant, std::optional<std::string>& name,
                         std::optional<std::int32_t>& count) {
    DBusMessageIter v;
    dbus_message_iter_recurse(variant, &v);
    const int type = dbus_message_iter_get_arg_type(&v);
    if (key == "Name" && type == DBUS_TYPE_STRING) {
        name = text::from_utf8_lossy(read_string(&v));
    } else if (key == "ChildCount" && type == DBUS_TYPE_INT32) {
        dbus_int32_t n = 0;
        dbus_message_iter_get_basic(&v, &n);
        count = n;
    }
}

void answer_properties(DBusMessage* r, std::optional<std::string>& name, std::optional<std::int32_t>& count) {
    if (!r) return;
    DBusMessageIter it, arr;
    dbus_message_iter_init(r, &it);
    dbus_message_iter_recurse(&it, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&arr, &entry);
        const std::string key = read_string(&entry);
        dbus_message_iter_next(&entry);
        read_property_value(key, &entry, name, count);
        dbus_message_iter_next(&arr);
    }
}

void answer_property(DBusMessage* r, const std::string& key, std::optional<std::string>& name,
                     std::optional<std::int32_t>& count) {
    if (!r) return;
    DBusMessageIter it;
    dbus_message_iter_init(r, &it);
    read_property_value(key, &it, name, count);
}

std::vector<Acc> answer_children(DBusMessage* r) {
    std::vector<Acc> out;
    DBusMessageIter it, arr;
    dbus_message_iter_init(r, &it);
    dbus_message_iter_recurse(&it, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT)
        if (AtspiAccessible* c = _atspi_dbus_consume_accessible(&arr)) out.emplace_back(c);
    return out;
}

// Whether a reading of the element's properties reads its whole text: a
// piece of static text named by its text, or the value of a text field.
bool reads_text(const Info& i) {
    if (!(i.ifaces & if_text) || is_password(i)) return false;
    if (i.name.empty() && !is_editable(i) && is_static_text_role(i.role)) return true;
    const bool page = is_document_role(i.role) && (i.ifaces & if_document) && !i.has(ATSPI_STATE_EDITABLE);
    return !page && ((i.ifaces & if_editable) || i.role == ATSPI_ROLE_ENTRY || i.role == ATSPI_ROLE_COMBO_BOX ||
                     i.role == ATSPI_ROLE_SPIN_BUTTON);
}

// Whether the element's program answers for all of an element's
// properties in one call, by the toolkit it names (asked once per
// program). Only toolkits known to answer it are asked so: Qt ends the
// program when asked for all the properties of an element.
bool answers_all_properties(AtspiContext& ctx, AtspiAccessible* a, const std::string& bus) {
    if (ctx.no_get_all.contains(bus)) return false;
    auto it = ctx.toolkit_of_bus.find(bus);
    if (it == ctx.toolkit_of_bus.end()) {
        GError* e = nullptr;
        std::string toolkit = text::to_lower_ascii(take_string(atspi_accessible_get_toolkit_name(a, &e)));
        if (e) {
            g_error_free(e);
            return false;
        }
        it = ctx.toolkit_of_bus.emplace(bus, std::move(toolkit)).first;
    }
    return it->second == "chromium" || it->second == "chrome" || it->second == "gecko" || it->second == "gtk";
}

}  // namespace

// Reads what a walk of the tree below `root` reads of each element (its
// facts, its children and the text its properties show), each call sent
// as soon as what it needs came (an element's facts once its parent's
// children came, its text and children once its facts came), and keeps it
// as the walk would have kept it: the walk that follows takes it from
// there. Only what is not kept is asked for, so a tree read before costs
// calls only for what its program reported changed. What is left unread
// here (an element gone, a program that does not answer a call, an
// element making its rows on demand, a plugged program's elements, which
// are never kept) the walk reads itself, one call at a time.
void read_tree_in_bursts(AtspiContext& ctx, AtspiAccessible* root) {
    if (!ctx.listener) return;
    constexpr std::size_t none = Burst::none;
    struct Node {
        Acc acc;
        std::string bus, key;
        const char* path;
        DBusConnection* conn;
        std::optional<std::int32_t> count;
        std::uint64_t before = 0;
        int waiting = 0;
        bool asked_rest = false;  // its text and children asked, after its facts
        std::size_t role = none, states = none, ifaces = none, all = none, name = none, count_at = none,
                    text = none, kids = none;
    };
    std::deque<Node> nodes;  // stable: the calls name their element by its place here
    std::vector<std::size_t> owner;  // the element of each call
    std::vector<std::size_t> todo;   // elements whose answers all came
    std::unordered_set<std::string> seen;
    std::size_t total = 0;
    Burst b(ctx.timeout_ms());
    auto asked = [&](std::size_t node, std::size_t at) {
        if (owner.size() <= at) owner.resize(at + 1, none);
        owner[at] = node;
        ++nodes[node].waiting;
        return at;
    };
    auto add = [&](const Acc& a) {
        auto* obj = reinterpret_cast<AtspiObject*>(a.get());
        if (!obj || !obj->app || !obj->app->bus_name || !obj->path) return;
        std::string bus = obj->app->bus_name;
        if (ctx.plugged.contains(bus) || ++total > max_bulk_elements) return;
        std::string key = bus + "|" + obj->path;
        if (!seen.insert(key).second) return;
        DBusConnection* conn = connection_of(a.get());
        if (!conn) return;
        nodes.push_back(Node{a, std::move(bus), std::move(key), obj->path, conn});
        const std::size_t i = nodes.size() - 1;
        Node& n = nodes[i];
        // The facts of an element not kept, and how many children it has
        // when its children are not kept.
        const auto* kept = ctx.known.find(n.key);
        const bool info = !kept || !kept->info, count = !kept || !kept->children;
        n.before = ctx.drops();
        if (info) {
            n.role = asked(i, b.call(n.conn, n.bus, n.path, "org.a11y.atspi.Accessible", "GetRole"));
            n.states = asked(i, b.call(n.conn, n.bus, n.path, "org.a11y.atspi.Accessible", "GetState"));
            n.ifaces = asked(i, b.call(n.conn, n.bus, n.path, "org.a11y.atspi.Accessible", "GetInterfaces"));
        }
        if (info || count) {
            if (answers_all_properties(ctx, n.acc.get(), n.bus)) {
                n.all = asked(i, b.property(n.conn, n.bus, n.path, nullptr));
            } else {
                if (info) n.name = asked(i, b.property(n.conn, n.bus, n.path, "Name"));
                if (count) n.count_at = asked(i, b.property(n.conn, n.bus, n.path, "ChildCount"));
            }
        }
        if (n.waiting == 0) todo.push_back(i);
    };
    // Its facts came: kept, and its text and children asked for when
    // they are not kept.
    auto take_facts = [&](std::size_t i) {
        Node& n = nodes[i];
        n.asked_rest = true;
        std::optional<std::string> name;
        if (b.unknown(n.all)) ctx.no_get_all.insert(n.bus);
        answer_properties(b.answer(n.all, "a{sv}"), name, n.count);
        answer_property(b.answer(n.name, "v"), "Name", name, n.count);
        answer_property(b.answer(n.count_at, "v"), "ChildCount", name, n.count);
        if (n.role != none) {
            const auto role = answer_u32(b.answer(n.role, "u"));
            const auto states = answer_states(b.answer(n.states, "au"));
            DBusMessage* ifaces = b.answer(n.ifaces, "as");
            if (role && states && ifaces && name) {
                Info info;
                info.role = static_cast<AtspiRole>(*role);
                info.states = *states;
                DBusMessageIter it;
                dbus_message_iter_init(ifaces, &it);
                info.ifaces = ifaces_of_names(&it);
                info.name = std::move(*name);
                if (!info.has(ATSPI_STATE_DEFUNCT) && !info.has(ATSPI_STATE_TRANSIENT))
                    ctx.keep(n.key, n.before, [&](AtspiContext::Known& k) { k.info = std::move(info); });
            }
        }
        for (std::size_t at : {n.role, n.states, n.ifaces, n.all, n.name, n.count_at}) b.done(at);
        const auto* kept = ctx.known.find(n.key);
        if (!kept || !kept->info) return;
        n.before = ctx.drops();
        if (!kept->text && reads_text(*kept->info)) n.text = asked(i, b.whole_text(n.conn, n.bus, n.path));
        // Huge tables and lists are read so far child by child.
        if (!kept->children && n.count && *n.count > 0 && *n.count <= 10000 &&
            !kept->info->has(ATSPI_STATE_MANAGES_DESCENDANTS) && !ctx.no_children_call.contains(n.bus))
            n.kids = asked(i, b.call(n.conn, n.bus, n.path, "org.a11y.atspi.Accessible", "GetChildren"));
        if (n.waiting == 0) todo.push_back(i);
    };
    // Its text and children came: kept, and its children read in turn.
    auto take_rest = [&](std::size_t i) {
        Node& n = nodes[i];
        if (auto t = answer_string(b.answer(n.text, "s")))
            ctx.keep(n.key, n.before, [&](AtspiContext::Known& k) { k.text = std::move(*t); });
        if (b.unknown(n.kids)) ctx.no_children_call.insert(n.bus);
        if (DBusMessage* r = b.answer(n.kids, "a(so)")) {
            auto kids = answer_children(r);
            note_plugs(&ctx, n.acc.get(), kids);
            ctx.keep(n.key, n.before, [&](AtspiContext::Known& k) { k.children = kids; });
        } else if (n.count && *n.count <= 0) {
            if (const auto* kept = ctx.known.find(n.key);
                kept && kept->info && !kept->children && !kept->info->has(ATSPI_STATE_MANAGES_DESCENDANTS))
                ctx.keep(n.key, n.before, [&](AtspiContext::Known& k) { k.children.emplace(); });
        }
        b.done(n.text);
        b.done(n.kids);
        if (const auto* kept = ctx.known.find(n.key); kept && kept->children)
            for (const auto& k : *kept->children) add(k);
    };
    auto advance = [&] {
        while (!todo.empty()) {
            const std::size_t i = todo.back();
            todo.pop_back();
            if (nodes[i].asked_rest) take_rest(i);
            else take_facts(i);
        }
    };
    add(share(root));
    advance();
    b.run([&](std::size_t at) {
        if (at >= owner.size() || owner[at] == none) return;
        if (--nodes[owner[at]].waiting == 0) todo.push_back(owner[at]);
        advance();
    });
}

}  // namespace tarnwick::platform::linux_backend
