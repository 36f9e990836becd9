// The wiki semantic space: one vector per wiki page, kept in the table
// wiki_embeddings across restarts and in memory for readers, brought up to
// date on demand; and what is built on it: the wiki map (link edges,
// similarity edges and 3-D positions), the semantic query and the pages
// related to one page.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "daemon/search/vector.h"

namespace tarnwick::db {
class Db;
}

namespace tarnwick::wiki_space {

// Names the model and the recipe of the embedded text; rows of another tag
// count as absent.
inline constexpr std::string_view kModelTag = "potion-base-32M/title-aliases-summary-body600/v1";
inline constexpr std::size_t kBodyHeadChars = 600;
inline constexpr std::size_t kStoredBytes = 2048;  // 512 floats

using Vec = std::shared_ptr<const std::vector<float>>;

struct SpaceEntry {
    Vec vec;
    std::int64_t source_rev = 0;  // the page's updated_at when its text was read
};

class WikiSpace {
public:
    WikiSpace(std::shared_ptr<db::Db> db, search::vector::VectorIndex vectors, std::string model_tag = std::string(kModelTag))
        : db_(std::move(db)), vectors_(std::move(vectors)), model_tag_(std::move(model_tag)) {}

    db::Db& db() const { return *db_; }
    const search::vector::VectorIndex& vectors() const { return vectors_; }
    const std::string& model_tag() const { return model_tag_; }

    // Runs `f` on the map under its lock; keep it short and never do
    // database work or embedding inside.
    template <class F>
    auto with_entries(F&& f) const {
        MutexLock l(entries_mu_);
        return std::forward<F>(f)(entries_);
    }

    // The number of page vectors in memory, or nothing when the map's lock
    // is held at this moment.
    std::optional<std::size_t> try_entry_count() const {
        if (!entries_mu_.try_lock()) return std::nullopt;
        MutexLock l(entries_mu_, std::adopt_lock);
        return entries_.size();
    }

private:
    friend Result<bool> refresh(WikiSpace& s);
    std::shared_ptr<db::Db> db_;
    search::vector::VectorIndex vectors_;
    std::string model_tag_;
    // One refresh at a time; it takes the map's lock inside its own.
    Mutex refresh_mu_;
    mutable Mutex entries_mu_ ACQUIRED_AFTER(refresh_mu_);
    std::unordered_map<std::string, SpaceEntry> entries_ GUARDED_BY(entries_mu_);
};

// Brings the space up to date: false (and nothing done) while no model is
// loaded, true when every page with a vector is current. Only pages whose
// updated_at changed are embedded; stored vectors are reused.
Result<bool> refresh(WikiSpace& s);

// The model's vector for a trimmed text cut to 4096 bytes; nothing without a
// model or for blank text.
std::optional<std::vector<float>> embed(const search::vector::VectorIndex& v, std::string_view text);

// "Title (aliases). summary body-head", each part trimmed and left out when
// empty.
std::string page_text(std::string_view title, std::string_view aliases, std::string_view summary,
                      std::string_view body_head);

// One page of the map that has a vector: its index among the map's nodes.
struct Item {
    std::uint32_t node = 0;
    Vec vec;
};

struct SimEdge {
    std::uint32_t a = 0, b = 0;  // node indexes, a < b
    float similarity = 0.0f;
    bool mutual = false;  // each page was among the other's nearest
};

// Each page linked to its (at most six) most similar pages with similarity
// of at least 0.38; sorted by (a, b). Needs at least 3 items.
Result<std::vector<SimEdge>> neighbour_edges(const std::vector<Item>& items);

// Positions in [-1, 1]^3 along the three main directions of variation of
// the vectors, the same for the same input.
std::vector<std::array<float, 3>> project_3d(const std::vector<Item>& items);

struct LayoutNode {
    std::string slug, page_type, title, summary;
    std::optional<std::array<float, 3>> pos;
    std::int64_t mention_count = 0, first_seen = 0, last_seen = 0;
};
struct LinkEdge {
    std::string source, target;  // source < target
    bool mutual = false;
};
struct WikiLayout {
    std::vector<LayoutNode> nodes;
    std::vector<LinkEdge> links;
    std::vector<SimEdge> sim_edges;
    std::uint64_t embedded = 0;
    bool ready = false;
    // Why semantic search is off for good in this run (the embedding model
    // could not be loaded); nothing while it is on or still loading.
    std::optional<std::string> off_reason;
};

// The map of the `limit` most mentioned pages.
Result<WikiLayout> layout(WikiSpace& s, std::uint64_t limit);

struct SemanticHits {
    std::vector<std::pair<std::string, float>> hits;
    bool ready = false;
};
// Every page of the space scored by its dot product with the query's vector,
// best first.
Result<SemanticHits> query(WikiSpace& s, std::string_view text);

struct Related {
    std::vector<std::string> slugs;  // most similar first, at most 12
    bool ready = false;
};
// The pages most similar to one page (similarity at least 0.38).
Result<Related> related(WikiSpace& s, std::string_view slug);

}  // namespace tarnwick::wiki_space
