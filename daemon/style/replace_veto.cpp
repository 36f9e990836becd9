#include "daemon/style/replace_veto.h"

#include <map>
#include <string>

#include "base/log.h"
#include "daemon/db/db.h"
#include "daemon/style/notes.h"

namespace tarnwick::style {

namespace {

const log::Logger& replace_veto_log() {
    static const auto l = log::get("tarnwick_d::style");
    return l;
}

}  // namespace

std::vector<NoteIn> filter_learned_by_stated_rules(db::Db& db, const VetoModel& model, std::vector<NoteIn> notes) {
    if (notes.empty() || !model.provider) return notes;
    auto stated = db.read([](db::Connection& c) { return list_active_style_notes(c, kStated, std::nullopt); });
    if (!stated) {
        replace_veto_log().warn("style replace: stated rules unreadable, learned notes stored unchecked: {}",
                      stated.error().message());
        return notes;
    }
    std::map<std::string, std::vector<std::size_t>> by_surface;
    for (std::size_t i = 0; i < notes.size(); ++i) by_surface[notes[i].surface].push_back(i);
    std::vector<bool> keep(notes.size(), true);
    for (const auto& [surface, indices] : by_surface) {
        const auto standing = notes_for_surface(*stated, surface);
        if (standing.empty()) continue;
        std::vector<std::string> bullets;
        for (auto i : indices) bullets.push_back(notes[i].bullet);
        const auto kept = filter_learned_by_stated(bullets, model, surface, standing, "replace", {});
        // The kept bullets are an ordered subsequence of the candidates.
        std::size_t k = 0;
        for (std::size_t j = 0; j < indices.size(); ++j) {
            if (k < kept.size() && kept[k] == bullets[j]) {
                ++k;
            } else {
                keep[indices[j]] = false;
            }
        }
    }
    std::vector<NoteIn> out;
    for (std::size_t i = 0; i < notes.size(); ++i)
        if (keep[i]) out.push_back(std::move(notes[i]));
    return out;
}

}  // namespace tarnwick::style
