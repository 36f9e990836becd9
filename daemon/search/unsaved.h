// Text the capture holds before it writes it. A window whose text keeps
// changing (the user types) is written at most once per hold that grows
// with its size, since each write rewrites its whole row and full-text
// entry; meanwhile its latest text lives only in the capture's memory. The
// full-text search asks for it here, so that what was typed a moment ago is
// found although the store does not hold it yet.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "daemon/db/sqlite.h"
#include "daemon/search/hit.h"

namespace tarnwick::search {

class UnsavedText {
public:
    // The snapshot whose newer text is held, and that text.
    struct Held {
        std::string snapshot_id;
        std::shared_ptr<const std::string> text;
    };
    using Source = std::function<std::optional<Held>()>;

    // The capture's held text; none set: nothing is held.
    void set_source(Source source);

    // When the held text matches `match_text` (the full-text engine's own
    // query language, over the snapshot's text, application, title and
    // domain), its snapshot goes into `hits` with the held text's snippet:
    // in its place when the store's text matched too, else first (it is
    // the text the user works on now, and it holds every phrase), keeping
    // at most `limit` hits. `c` reads the stored snapshot's other columns.
    Result<void> add_matching(db::Connection& c, std::string_view match_text, std::int64_t limit,
                              std::vector<SearchHit>& hits);

private:
    // The held text in a full-text table of its own, in memory; rebuilt when
    // another text is held.
    Result<bool> matches(const Held& held, const SearchHit& row, std::string_view match_text) REQUIRES(mu_);

    Mutex mu_;
    Source source_ GUARDED_BY(mu_);
    std::optional<db::Connection> index_ GUARDED_BY(mu_);
    std::shared_ptr<const std::string> indexed_ GUARDED_BY(mu_);
    std::string indexed_id_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::search
