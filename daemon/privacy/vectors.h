// What the clean-up jobs need of the vector index: re-embedding a redacted
// text and dropping the vectors of deleted rows. The wiring fills it from the
// search module, so that privacy does not depend on search.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"

namespace tarnwick::privacy {

struct VectorUpkeep {
    // Whether the embedding model is loaded, so vectors can be recomputed.
    std::function<bool()> ready;
    // Embeds `text` and stores it under `key`, replacing what was there.
    std::function<Result<void>(std::string_view key, std::string_view text)> upsert;
    // Re-embeds a snapshot's text when the snapshot has a vector.
    std::function<void(std::string_view snapshot_id, std::string_view text)> refresh_key;
    // Removes the vector stored under `key`, if any.
    std::function<void(std::string_view key)> remove_key;
};

}  // namespace tarnwick::privacy
