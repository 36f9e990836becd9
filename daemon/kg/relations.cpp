#include "daemon/kg/relations.h"

#include <map>
#include <set>
#include <tuple>

#include "base/unicode.h"
#include "core/text/programs.h"
#include "base/uuid.h"
#include "daemon/db/pool.h"
#include "daemon/kg/entities.h"

namespace tarnwick::kg {

namespace {

constexpr std::size_t kRecentSoftBound = 4000;
constexpr auto kWindow = std::chrono::seconds(3600);

bool contains_any(std::string_view s, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (s.find(w) != std::string_view::npos) return true;
    return false;
}

struct RandomFailure {
    Error error;
};

}  // namespace

bool RecentRelations::is_repeat(const std::string& subject, const char* predicate, const std::string& object,
                                std::chrono::steady_clock::time_point now) {
    MutexLock lock(mu_);
    if (seen_.size() >= kRecentSoftBound) {
        for (auto it = seen_.begin(); it != seen_.end();) {
            if (it->second <= now && now - it->second >= kWindow)
                it = seen_.erase(it);
            else
                ++it;
        }
    }
    auto key = std::make_tuple(subject, std::string(predicate), object);
    auto it = seen_.find(key);
    if (it != seen_.end() && (it->second > now || now - it->second < kWindow)) return true;
    seen_[key] = now;
    return false;
}

void RecentRelations::forget(const std::string& subject, const char* predicate, const std::string& object) {
    MutexLock lock(mu_);
    seen_.erase(std::make_tuple(subject, std::string(predicate), object));
}

Result<std::string> new_uuid() { return new_uuid_v4(); }

Result<std::string> upsert_kg_entity(db::Connection& c, std::string_view name, std::string_view type, std::int64_t at) {
    std::optional<std::string> id;
    {
        auto st = c.cached("SELECT entity_id FROM kg_entities WHERE name = ?1 AND entity_type = ?2");
        if (st && st->bind_all(name, type)) {
            auto row = st->step();
            if (row && *row) {
                auto t = st->text(0);
                if (t) id = std::move(*t);
            }
        }
    }
    if (id) {
        auto st = TW_TRY(c.cached("UPDATE kg_entities SET last_seen = ?1 WHERE entity_id = ?2"));
        TW_TRY(st.bind_all(at, *id));
        TW_TRY(st.run());
        return *id;
    }
    std::string fresh = TW_TRY(new_uuid());
    auto st = TW_TRY(c.cached(
        "INSERT INTO kg_entities (entity_id, name, entity_type, first_seen, last_seen) VALUES (?1, ?2, ?3, ?4, ?5)"));
    TW_TRY(st.bind_all(fresh, name, type, at, at));
    TW_TRY(st.run());
    return fresh;
}

AppCategory app_category(std::string_view app_raw, const std::optional<std::string>& domain) {
    std::string app = text::to_lower(app_raw);
    // The kinds of the program table.
    if (text::is_code_editor(app) || text::is_text_editor(app)) return AppCategory::editor;
    if (text::is_chat_program(app)) return AppCategory::chat;
    if (text::is_mail_program(app)) return AppCategory::mail;
    if (text::is_terminal(app)) return AppCategory::terminal;
    if (!text::is_browser(app)) return AppCategory::other;
    if (!domain) return AppCategory::web;
    std::string d = text::to_lower(*domain);
    if (contains_any(d, {"github.com", "gitlab.com", "bitbucket.org"})) return AppCategory::code_host;
    if (contains_any(d, {"mail.google.com", "outlook.", "proton.me"})) return AppCategory::mail;
    if (contains_any(d, {"slack.com", "discord.com", "teams.microsoft.com"})) return AppCategory::chat;
    return AppCategory::web;
}

namespace {

const char* predicate_for(AppCategory cat, EntityKind kind) {
    switch (cat) {
        case AppCategory::editor:
        case AppCategory::code_host:
            return kind == EntityKind::project || kind == EntityKind::file ? "worked_on" : nullptr;
        case AppCategory::web:
            return kind == EntityKind::person || kind == EntityKind::project || kind == EntityKind::topic
                       ? "read_about"
                       : nullptr;
        case AppCategory::chat:
        case AppCategory::mail: return kind == EntityKind::person ? "communicated_with" : nullptr;
        default: return nullptr;
    }
}

std::vector<std::string> known_people(db::Connection& c) {
    std::vector<std::string> out;
    auto st = c.cached(
        "SELECT title, aliases FROM wiki_pages WHERE page_type = 'person' ORDER BY last_seen DESC LIMIT ?1");
    if (!st || !st->bind(1, std::int64_t{500})) return {};
    while (true) {
        auto row = st->step();
        if (!row) return {};
        if (!*row) break;
        auto title = st->text(0);
        auto aliases = st->text(1);
        if (!title || !aliases) return {};
        out.push_back(std::move(*title));
        std::string_view a = *aliases;
        std::size_t pos = 0;
        while (pos <= a.size()) {
            auto semi = a.find(';', pos);
            auto piece = text::trim_ws(a.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
            if (!piece.empty()) out.emplace_back(piece);
            if (semi == std::string_view::npos) break;
            pos = semi + 1;
        }
    }
    return out;
}

// One snapshot; an error ends this snapshot only, except a failure of the
// random source, which is thrown out to end the batch.
Result<std::vector<KgEntity>> one_snapshot(db::Connection& c, const db::Snapshot& s, RecentRelations& recent,
                                           const SteadyNow& now) {
    std::string self = TW_TRY(upsert_kg_entity(c, "self", "user", s.captured_at));
    auto people = known_people(c);
    auto entities = extract_entities(s.content, people);
    for (const auto& e : entities) TW_TRY(upsert_kg_entity(c, e.name, entity_kind_name(e.kind), s.captured_at));
    AppCategory cat = app_category(s.app, s.domain);
    struct Rel {
        const char* predicate;
        std::string name;
        std::string type;
    };
    std::vector<Rel> rels;
    rels.push_back({"used_tool", s.app, "tool"});
    if (s.domain) rels.push_back({"visited", *s.domain, "domain"});
    for (const auto& e : entities)
        if (const char* p = predicate_for(cat, e.kind)) rels.push_back({p, e.name, entity_kind_name(e.kind)});
    for (const auto& r : rels) {
        std::string object = TW_TRY(upsert_kg_entity(c, r.name, r.type, s.captured_at));
        if (recent.is_repeat(self, r.predicate, object, now())) continue;
        auto id = new_uuid();
        if (!id) {
            recent.forget(self, r.predicate, object);
            throw RandomFailure{id.error()};
        }
        auto written = [&]() -> Result<void> {
            auto st = TW_TRY(c.cached(
                "INSERT INTO kg_relations (relation_id, subject_id, predicate, object_id, valid_from, "
                "source_snapshot_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
            TW_TRY(st.bind_all(*id, self, r.predicate, object, s.captured_at, s.snapshot_id));
            TW_TRY(st.run());
            return {};
        }();
        if (!written) {
            recent.forget(self, r.predicate, object);
            return fail(std::move(written).error());
        }
    }
    return entities;
}

}  // namespace

Result<std::vector<std::string>> record_relations(const std::shared_ptr<db::Db>& db,
                                                  std::vector<db::Snapshot> snapshots, RecentRelations& recent,
                                                  const SteadyNow& now) {
    try {
        return db->write([&](db::Connection& c) -> Result<std::vector<std::string>> {
            std::set<std::string> names;
            for (const auto& s : snapshots) {
                auto r = one_snapshot(c, s, recent, now);
                if (!r) continue;
                for (const auto& e : *r) names.insert(e.name);
            }
            return std::vector<std::string>(names.begin(), names.end());
        });
    } catch (const RandomFailure& f) {
        return fail(f.error);
    }
}

}  // namespace tarnwick::kg
