#include "daemon/db/raw_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace tarnwick::db::raw {

namespace {

constexpr unsigned char kInteriorTable = 0x05;
constexpr unsigned char kLeafTable = 0x0D;
// Records longer than this are not believed (SQLite's own default limit).
constexpr std::uint64_t kMaxRecord = 1000000000;

std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A varint at `p` within `end`; false when it runs past the end.
bool varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v) {
    v = 0;
    for (int i = 0; i < 9; ++i) {
        if (p >= end) return false;
        const unsigned char b = *p++;
        if (i == 8) {
            v = (v << 8) | b;
            return true;
        }
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80)) return true;
    }
    return true;
}

std::int64_t signed_be(const unsigned char* p, int n) {
    std::uint64_t v = (p[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return static_cast<std::int64_t>(v);
}

// Parses one record; false when it does not hold together.
bool parse_record(const std::string& payload, std::vector<Value>& out) {
    const auto* begin = reinterpret_cast<const unsigned char*>(payload.data());
    const auto* end = begin + payload.size();
    const unsigned char* p = begin;
    std::uint64_t header = 0;
    if (!varint(p, end, header) || header < 1 || header > payload.size()) return false;
    const unsigned char* header_end = begin + header;
    std::vector<std::uint64_t> types;
    while (p < header_end) {
        std::uint64_t t = 0;
        if (!varint(p, header_end, t) || t == 10 || t == 11) return false;
        types.push_back(t);
    }
    if (p != header_end || types.empty()) return false;
    const unsigned char* body = header_end;
    out.clear();
    out.reserve(types.size());
    for (std::uint64_t t : types) {
        std::uint64_t len = 0;
        switch (t) {
            case 0: out.emplace_back(std::monostate{}); continue;
            case 8: out.emplace_back(std::int64_t{0}); continue;
            case 9: out.emplace_back(std::int64_t{1}); continue;
            case 1: len = 1; break;
            case 2: len = 2; break;
            case 3: len = 3; break;
            case 4: len = 4; break;
            case 5: len = 6; break;
            case 6: len = 8; break;
            case 7: len = 8; break;
            default: len = (t - 12) / 2; break;
        }
        if (len > static_cast<std::uint64_t>(end - body)) return false;
        if (t <= 6) {
            out.emplace_back(signed_be(body, static_cast<int>(len)));
        } else if (t == 7) {
            const std::uint64_t bits = static_cast<std::uint64_t>(signed_be(body, 8));
            double d;
            std::memcpy(&d, &bits, sizeof d);
            out.emplace_back(d);
        } else if (t % 2 == 0) {
            out.emplace_back(Blob{std::string(reinterpret_cast<const char*>(body), len)});
        } else {
            out.emplace_back(std::string(reinterpret_cast<const char*>(body), len));
        }
        body += len;
    }
    return body == end;
}

}  // namespace

PageFile::~PageFile() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Whether the first page, read as `size` bytes, holds together as the root
// of the schema table: its b-tree header (after the 100 header bytes) and
// every cell pointer lie inside the page. Cells are written from the page's
// end backwards, so a size smaller than the real one leaves pointers
// outside it; the smallest size that fits is the file's.
bool first_page_fits(int fd, std::uint32_t size) {
    std::string page(size, '\0');
    if (::pread(fd, page.data(), size, 0) != static_cast<ssize_t>(size)) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(page.data()) + 100;
    const unsigned char kind = b[0];
    if (kind != kLeafTable && kind != kInteriorTable) return false;
    const std::uint32_t header = kind == kLeafTable ? 8 : 12;
    const std::uint32_t cells = be16(b + 3);
    std::uint32_t content = be16(b + 5);
    if (content == 0) content = 65536;
    const std::uint32_t array_end = 100 + header + 2 * cells;
    if (array_end > size || content < array_end || content > size || b[7] > 60) return false;
    const std::uint32_t freeblock = be16(b + 1);
    if (freeblock != 0 && (freeblock < content || freeblock + 4 > size)) return false;
    for (std::uint32_t i = 0; i < cells; ++i) {
        const std::uint32_t at = be16(b + header + 2 * i);
        if (at < content || at >= size) return false;
    }
    return true;
}

}  // namespace

Result<std::unique_ptr<PageFile>> PageFile::open(const std::filesystem::path& path) {
    std::unique_ptr<PageFile> f(new PageFile());
    f->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f->fd_ < 0) return fail("could not open " + path.string() + " for a raw read: " + std::strerror(errno));
    const off_t bytes = ::lseek(f->fd_, 0, SEEK_END);
    if (bytes < 0) return fail("raw read: could not size " + path.string());
    unsigned char h[100];
    if (::pread(f->fd_, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
        return fail("raw read: " + path.string() + " is too short to be a database");
    std::uint32_t size = be16(h + 16);
    if (size == 1) size = 65536;
    const std::uint32_t reserved = h[20];
    const bool header_holds = std::memcmp(h, "SQLite format 3", 16) == 0 && size >= 512 && size <= 65536 &&
                              (size & (size - 1)) == 0 && reserved < size - 480 && be32(h + 56) == 1 &&
                              size <= bytes;
    if (header_holds) {
        f->usable_ = size - reserved;
        f->freelist_trunk_ = be32(h + 32);
        f->auto_vacuum_ = be32(h + 52) != 0;
    } else {
        size = 0;
        for (std::uint32_t s = 512; s <= 65536 && s <= bytes; s *= 2)
            if (first_page_fits(f->fd_, s)) {
                size = s;
                break;
            }
        if (size == 0) return fail("raw read: neither the header nor the first page of " + path.string() + " holds together");
        f->usable_ = size;
        f->header_damaged_ = true;
    }
    f->page_size_ = size;
    f->pages_ = static_cast<std::uint32_t>(std::min<off_t>(bytes / size, 0xFFFFFFFE));
    return f;
}

Result<void> PageFile::copy_with_header(const std::filesystem::path& to) const {
    std::string first;
    if (!read_page(1, first)) return fail("raw read: the first page cannot be read");
    auto* h = reinterpret_cast<unsigned char*>(first.data());
    auto put16 = [](unsigned char* p, std::uint32_t v) {
        p[0] = static_cast<unsigned char>(v >> 8);
        p[1] = static_cast<unsigned char>(v);
    };
    auto put32 = [](unsigned char* p, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    };
    std::memset(h, 0, 100);
    std::memcpy(h, "SQLite format 3", 16);
    put16(h + 16, page_size_ == 65536 ? 1 : page_size_);
    h[18] = h[19] = 1;  // rollback journal: the copy stands alone
    h[20] = static_cast<unsigned char>(page_size_ - usable_);
    h[21] = 64;
    h[22] = 32;
    h[23] = 32;
    put32(h + 24, 1);        // change counter, matched at 92: the page count below is believed
    put32(h + 28, pages_);
    put32(h + 40, 1);        // schema cookie
    put32(h + 44, 4);        // schema format
    put32(h + 56, 1);        // UTF-8
    put32(h + 92, 1);
    put32(h + 96, 3045001);  // the library version that wrote it, any recent one
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return fail("could not create " + to.string() + ": " + std::strerror(errno));
    bool ok = ::pwrite(out, first.data(), first.size(), 0) == static_cast<ssize_t>(first.size());
    std::string page;
    for (std::uint32_t p = 2; ok && p <= pages_; ++p) {
        if (!read_page(p, page)) page.assign(page_size_, '\0');
        ok = ::pwrite(out, page.data(), page.size(), static_cast<off_t>(p - 1) * page_size_) ==
             static_cast<ssize_t>(page.size());
    }
    ok = ::close(out) == 0 && ok;
    if (!ok) return fail("could not write " + to.string() + ": " + std::strerror(errno));
    return {};
}

bool PageFile::read_page(std::uint32_t page, std::string& out) const {
    if (page < 1 || page > pages_) return false;
    out.resize(page_size_);
    const off_t at = static_cast<off_t>(page - 1) * page_size_;
    return ::pread(fd_, out.data(), page_size_, at) == static_cast<ssize_t>(page_size_);
}

std::vector<Row> PageFile::leaf_rows(std::uint32_t page, std::uint64_t* skipped) const {
    std::vector<Row> rows;
    std::string data;
    if (!read_page(page, data)) return rows;
    const auto* base = reinterpret_cast<const unsigned char*>(data.data());
    const std::uint32_t hdr = page == 1 ? 100 : 0;
    if (base[hdr] != kLeafTable) return rows;
    const std::uint32_t cells = be16(base + hdr + 3);
    const std::uint32_t array_end = hdr + 8 + 2 * cells;
    if (array_end > usable_) {
        if (skipped) *skipped += cells;
        return rows;
    }
    const std::uint64_t U = usable_;
    const std::uint64_t X = U - 35;
    const std::uint64_t M = ((U - 12) * 32 / 255) - 23;
    std::string overflow_page;
    for (std::uint32_t i = 0; i < cells; ++i) {
        const std::uint32_t at = be16(base + hdr + 8 + 2 * i);
        const auto* end = base + usable_;
        const unsigned char* p = base + at;
        std::uint64_t size = 0, key = 0;
        bool ok = at >= array_end && at < usable_ && varint(p, end, size) && varint(p, end, key) && size <= kMaxRecord;
        std::string payload;
        if (ok) {
            std::uint64_t local = size;
            if (size > X) {
                const std::uint64_t K = M + ((size - M) % (U - 4));
                local = K <= X ? K : M;
            }
            const bool spills = local < size;
            if (static_cast<std::uint64_t>(end - p) < local + (spills ? 4 : 0)) ok = false;
            if (ok) {
                payload.assign(reinterpret_cast<const char*>(p), local);
                std::uint32_t next = spills ? be32(p + local) : 0;
                // An overflow chain is followed only as far as the record
                // needs, and never into a page seen twice.
                std::unordered_set<std::uint32_t> seen;
                while (ok && payload.size() < size) {
                    if (next < 2 || next > pages_ || !seen.insert(next).second || !read_page(next, overflow_page)) {
                        ok = false;
                        break;
                    }
                    const auto* o = reinterpret_cast<const unsigned char*>(overflow_page.data());
                    const std::uint64_t take = std::min<std::uint64_t>(U - 4, size - payload.size());
                    payload.append(overflow_page.data() + 4, take);
                    next = be32(o);
                }
            }
        }
        Row row;
        if (ok && parse_record(payload, row.values)) {
            row.rowid = static_cast<std::int64_t>(key);
            rows.push_back(std::move(row));
        } else if (skipped) {
            ++*skipped;
        }
    }
    return rows;
}

Scan PageFile::scan(const std::vector<TableShape>& tables) const {
    Scan out;
    // Which tree owns each page: 0 none, 1 the freelist or schema, else
    // the table index + 2.
    std::vector<std::uint32_t> owner(static_cast<std::size_t>(pages_) + 1, 0);
    std::string data;

    // The freelist: its pages hold nothing live.
    {
        std::uint32_t trunk = freelist_trunk_;
        std::size_t guard = 0;
        while (trunk >= 2 && trunk <= pages_ && owner[trunk] == 0 && guard++ < pages_) {
            owner[trunk] = 1;
            if (!read_page(trunk, data)) break;
            const auto* b = reinterpret_cast<const unsigned char*>(data.data());
            const std::uint32_t n = be32(b + 4);
            for (std::uint32_t i = 0; i < n && 8 + 4 * (i + 1) <= usable_; ++i) {
                const std::uint32_t leaf = be32(b + 8 + 4 * i);
                if (leaf >= 2 && leaf <= pages_) owner[leaf] = 1;
            }
            trunk = be32(b);
        }
    }
    // Pointer-map pages of an auto-vacuum file and the lock-byte page.
    if (auto_vacuum_) {
        const std::uint64_t step = usable_ / 5 + 1;
        for (std::uint64_t p = 2; p <= pages_; p += step) owner[p] = 1;
    }
    if (const std::uint64_t lock = 1073741824ULL / page_size_ + 1; lock <= pages_) owner[lock] = 1;

    // Every tree from its root, the schema table's (page 1) first.
    auto walk = [&](std::uint32_t root, std::uint32_t tag, TableScan* t) {
        std::vector<std::uint32_t> stack{root};
        while (!stack.empty()) {
            const std::uint32_t page = stack.back();
            stack.pop_back();
            if (page < 1 || page > pages_ || (owner[page] != 0 && owner[page] != tag) || !read_page(page, data)) {
                if (t) t->damaged = true;
                if (t && page == root) t->root_unreadable = true;
                ++out.unreadable_pages;
                continue;
            }
            if (owner[page] == tag) {  // a page reached twice: the tree loops
                if (t) t->damaged = true;
                continue;
            }
            const auto* b = reinterpret_cast<const unsigned char*>(data.data());
            const std::uint32_t hdr = page == 1 ? 100 : 0;
            const unsigned char kind = b[hdr];
            if (kind == kLeafTable) {
                owner[page] = tag;
                if (t) t->leaves.push_back(page);
                continue;
            }
            const std::uint32_t cells = be16(b + hdr + 3);
            if (kind != kInteriorTable || hdr + 12 + 2 * cells > usable_) {
                if (t) t->damaged = true;
                if (t && page == root) t->root_unreadable = true;
                ++out.unreadable_pages;
                continue;
            }
            owner[page] = tag;
            // Children pushed right to left, so leaves come out in key order.
            stack.push_back(be32(b + hdr + 8));
            for (std::uint32_t i = cells; i-- > 0;) {
                const std::uint32_t at = be16(b + hdr + 12 + 2 * i);
                if (at + 4 > usable_) {
                    if (t) t->damaged = true;
                    continue;
                }
                stack.push_back(be32(b + at));
            }
        }
    };
    walk(1, 1, nullptr);
    out.tables.resize(tables.size());
    for (std::size_t i = 0; i < tables.size(); ++i) {
        out.tables[i].name = tables[i].name;
        if (tables[i].root >= 2) walk(tables[i].root, static_cast<std::uint32_t>(i) + 2, &out.tables[i]);
        else out.tables[i].damaged = out.tables[i].root_unreadable = true;
    }
    // A leaf whose cells do not all read damages its table too.
    for (auto& t : out.tables) {
        for (std::uint32_t leaf : t.leaves) (void)leaf_rows(leaf, &t.unreadable_cells);
        if (t.unreadable_cells > 0) t.damaged = true;
    }

    // Orphan leaves: placed in the one damaged table that can hold them.
    for (std::uint32_t page = 2; page <= pages_; ++page) {
        if (owner[page] != 0 || !read_page(page, data) || static_cast<unsigned char>(data[0]) != kLeafTable) continue;
        std::uint64_t skipped = 0;
        const auto rows = leaf_rows(page, &skipped);
        if (rows.empty()) continue;
        // A table fits when every record is no wider than it (rows written
        // before a column was added are narrower) and leaves its rowid
        // alias NULL; one whose width every record has exactly is preferred.
        std::vector<std::size_t> fitting, exact;
        for (std::size_t i = 0; i < tables.size(); ++i) {
            if (!out.tables[i].damaged) continue;
            const auto& shape = tables[i];
            bool fits = true, same_width = true;
            for (const Row& r : rows) {
                if (r.values.size() > shape.columns ||
                    (shape.rowid_alias && *shape.rowid_alias < r.values.size() &&
                     !std::holds_alternative<std::monostate>(r.values[*shape.rowid_alias]))) {
                    fits = false;
                    break;
                }
                same_width = same_width && r.values.size() == shape.columns;
            }
            if (!fits) continue;
            fitting.push_back(i);
            if (same_width) exact.push_back(i);
        }
        const std::vector<std::size_t>& pick = exact.size() == 1 ? exact : fitting;
        if (pick.size() != 1) {
            ++out.unplaced_pages;
            continue;
        }
        out.tables[pick.front()].orphans.push_back(page);
    }
    return out;
}

}  // namespace tarnwick::db::raw
