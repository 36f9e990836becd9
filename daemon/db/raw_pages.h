// Reading the rows of a damaged database file page by page, without SQLite's
// b-tree code: the last resort of the salvage when a table's pages can no
// longer be reached from its root (a zeroed or overwritten interior page
// hides every leaf below it, although the leaves still hold their rows).
//
// The file is read through the on-disk format alone: the header, the
// freelist, the b-tree pages (interior and leaf), the cells with their
// overflow chains and the records. Every length and page number read from
// the file is checked against the page and the file before it is used; a
// page or cell that does not hold together is skipped, never guessed at.
//
// Leaves reached from a table's root belong to it. A table leaf that no
// tree reaches (an orphan) is placed in a table only when exactly one table
// whose own tree is damaged can hold every record on it; otherwise it is
// counted as not placed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tarnwick::db::raw {

struct Blob {
    std::string bytes;
};
// NULL, integer, real, text (UTF-8 as stored) or blob.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

struct Row {
    std::int64_t rowid = 0;
    std::vector<Value> values;  // the record's fields in column order; may be fewer than the columns
};

// A rowid table as the damaged file's schema names it.
struct TableShape {
    std::string name;
    std::uint32_t root = 0;
    std::size_t columns = 0;
    // Position of the INTEGER PRIMARY KEY column (the rowid alias), whose
    // field a record stores as NULL; none when the table has no alias.
    std::optional<std::size_t> rowid_alias;
};

struct TableScan {
    std::string name;
    // The tree could not be walked whole: a page below the root is missing,
    // unreadable or of the wrong kind.
    bool damaged = false;
    // The root page itself cannot be read: SQLite reaches no row of it.
    bool root_unreadable = false;
    std::vector<std::uint32_t> leaves;   // reached from the root, in key order
    std::vector<std::uint32_t> orphans;  // placed here from outside any tree
    // Cells the reached leaves declare that could not be read.
    std::uint64_t unreadable_cells = 0;
};

struct Scan {
    std::vector<TableScan> tables;  // in the order of the shapes given
    // Pages inside a tree that could not be read at all.
    std::uint64_t unreadable_pages = 0;
    // Orphan table leaves no single damaged table could be named for.
    std::uint64_t unplaced_pages = 0;
};

class PageFile {
public:
    // Opens the file read-only and reads its header. A header that does not
    // hold together (overwritten, say) does not stop the read: the page size
    // is then found from the first page's own b-tree header, and the file
    // is taken as UTF-8 without reserved bytes, freelist or pointer map,
    // which is how this program writes its files.
    static Result<std::unique_ptr<PageFile>> open(const std::filesystem::path& path);
    ~PageFile();
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;

    std::uint32_t page_count() const { return pages_; }
    std::uint32_t page_size() const { return page_size_; }
    // The header did not hold together; what open() found stands in for it.
    bool header_damaged() const { return header_damaged_; }
    // Writes a copy of the file whose header is made again from what open()
    // found, so that SQLite can read the copy's intact trees (mode 0600).
    Result<void> copy_with_header(const std::filesystem::path& to) const;
    // The rows of a table leaf page; cells that do not parse are skipped and
    // counted in `skipped` when given. Empty for a page that is not a table
    // leaf.
    std::vector<Row> leaf_rows(std::uint32_t page, std::uint64_t* skipped = nullptr) const;

    // Walks every tree of `tables` (and the schema table) and places orphan
    // leaves; reads every page of the file once.
    Scan scan(const std::vector<TableShape>& tables) const;

private:
    PageFile() = default;
    bool read_page(std::uint32_t page, std::string& out) const;
    int fd_ = -1;
    std::uint32_t page_size_ = 0, usable_ = 0, pages_ = 0;
    std::uint32_t freelist_trunk_ = 0;
    bool auto_vacuum_ = false;
    bool header_damaged_ = false;
};

}  // namespace tarnwick::db::raw
