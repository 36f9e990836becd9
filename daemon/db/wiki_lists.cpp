#include "daemon/db/wiki_lists.h"

#include <algorithm>
#include <unordered_set>

#include "base/unicode.h"

namespace tarnwick::wiki {

void merge_name_list(std::vector<std::string>& existing, const std::vector<std::string>& incoming, std::size_t cap) {
    std::unordered_set<std::string> seen;
    for (const auto& n : existing) seen.insert(text::to_lower(n));
    for (const auto& n : incoming)
        if (seen.insert(text::to_lower(n)).second) existing.push_back(n);
    if (existing.size() > cap) existing.resize(cap);
}

void merge_snapshot_ids(std::vector<std::string>& existing, const std::vector<std::string>& incoming) {
    std::unordered_set<std::string> seen(existing.begin(), existing.end());
    for (const auto& id : incoming)
        if (seen.insert(id).second) existing.push_back(id);
    if (existing.size() > 200) existing.erase(existing.begin(), existing.end() - 200);
}

}  // namespace tarnwick::wiki
