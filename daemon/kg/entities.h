// Entities found in captured text by fixed rules: known people, @-mentions,
// file paths and their projects, repeated capitalised words (topics),
// capitalised name phrases (people) and web hosts (domains).
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnwick::kg {

enum class EntityKind { person, project, file, domain, topic };
const char* entity_kind_name(EntityKind k);

struct KgEntity {
    std::string name;
    EntityKind kind;
    bool operator==(const KgEntity&) const = default;
};

inline constexpr std::size_t kMaxEntities = 25;
inline constexpr std::size_t kTextCut = 5000;

// Up to 25 entities of the first 5,000 bytes of `text`, in pass order.
std::vector<KgEntity> extract_entities(std::string_view text, const std::vector<std::string>& known_people);

using TakenSet = std::unordered_set<std::string>;
void push_entity(KgEntity e, std::vector<KgEntity>& out, TakenSet& taken);
bool is_drive_path(std::string_view s);
bool is_common_word(std::string_view word);

}  // namespace tarnwick::kg
