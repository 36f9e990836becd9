// The embedded web front-end: every file of its build output, brotli
// compressed at build time, compiled into the program, and served to the
// windows under the program's own origin. Nothing is read from disk or
// fetched from anywhere to draw a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::gui {

struct AssetEntry {
    const char* key;       // "/index.html", "/_app/immutable/entry/start.ab12cd34.js"
    std::uint64_t offset;  // into the blob
    std::uint64_t size;    // compressed bytes
};

struct ServedAsset {
    std::string bytes;
    std::string content_type;
    // The key that was found ("/index.html" for a route with no file).
    std::string key;
};

class AssetTable {
public:
    AssetTable() = default;
    AssetTable(std::span<const AssetEntry> entries, const unsigned char* blob,
               std::span<const char* const> script_hashes)
        : entries_(entries), blob_(blob), script_hashes_(script_hashes) {}

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<std::string> keys() const;

    // The decompressed bytes under exactly this key; nothing when the key is
    // absent or its stream does not decompress.
    std::optional<std::string> get(std::string_view key) const;
    // Serves one request path of the program's origin: routes without a file
    // get the index document; only when even that is missing does it fail.
    // Documents get the content security policy written into their head.
    Result<ServedAsset> serve(std::string_view request_path) const;

    // The policy every document carries: only the program's own origin, and
    // scripts only when they are the build's own (by hash).
    std::string content_security_policy() const;
    std::span<const char* const> script_hashes() const { return script_hashes_; }

    // The same table whose pages may also play media from these origins
    // ("https://videos.example.com"), and from nowhere else.
    AssetTable with_media_sources(std::vector<std::string> origins) const;

private:
    const AssetEntry* find(std::string_view key) const;
    std::span<const AssetEntry> entries_;
    const unsigned char* blob_ = nullptr;
    std::span<const char* const> script_hashes_;
    std::vector<std::string> media_sources_;
};

// The `size` bytes at `at` as the file the program was started from holds
// them, when they lie in one of its loaded segments (data compiled into the
// program); nothing when they do not or the file cannot be read.
std::optional<std::string> read_from_program_file(const unsigned char* at, std::size_t size);

// The content type of a served file: from the bytes' signature unless the
// path names an SVG, else from the path's extension ("text/html" when none).
std::string content_type_for(std::string_view request_path, std::string_view bytes);
// Percent-decodes a URL path as UTF-8 (invalid sequences become U+FFFD).
std::string percent_decode(std::string_view path);

// The front-end compiled into this program (empty when it was built
// without the front-end).
const AssetTable& embedded_assets();

}  // namespace tarnwick::gui
