#include "testing/build_paths.h"

namespace tarnwick::testing {

const std::filesystem::path& build_dir() {
    static const std::filesystem::path dir = TARNWICK_BINARY_DIR;
    return dir;
}

const std::filesystem::path& source_dir() {
    static const std::filesystem::path dir = TARNWICK_SOURCE_DIR;
    return dir;
}

std::string built(std::string_view below) { return (build_dir() / below).string(); }

std::string in_tree(std::string_view below) { return (source_dir() / below).string(); }

}  // namespace tarnwick::testing
