#include "gui/assets/asset_table.h"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "base/log.h"

namespace tarnwick::gui {

namespace {
const auto& logger() {
    static const auto l = log::get("tarnwick_lib::assets");
    return l;
}

bool starts(std::string_view b, std::string_view sig, std::size_t at = 0) {
    return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
}

// Types recognised from the first bytes of a file.
std::optional<std::string> sniff(std::string_view b) {
    using namespace std::string_view_literals;
    if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts(b, "\xff\xd8\xff"sv)) return "image/jpeg";
    if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "image/gif";
    if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return "image/webp";
    if (starts(b, "RIFF") && starts(b, "WAVE", 8)) return "audio/x-wav";
    if (starts(b, "wOFF")) return "font/woff";
    if (starts(b, "wOF2")) return "font/woff2";
    if (starts(b, "OggS")) return "audio/ogg";
    if (starts(b, "ID3")) return "audio/mpeg";
    if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && (static_cast<unsigned char>(b[1]) & 0xE0) == 0xE0)
        return "audio/mpeg";
    if (starts(b, "ftyp", 4)) return "video/mp4";
    if (starts(b, "\x1a\x45\xdf\xa3"sv)) return "video/webm";
    if (starts(b, "%PDF-")) return "application/pdf";
    return std::nullopt;
}

std::string_view extension(std::string_view path) {
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return std::nullopt;
    std::string out;
    out.resize(std::max<std::size_t>(size * 4, 256));
    std::size_t avail_in = size;
    const std::uint8_t* next_in = data;
    std::size_t produced = 0;
    BrotliDecoderResult r;
    for (;;) {
        std::size_t avail_out = out.size() - produced;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + produced);
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        produced = out.size() - avail_out;
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            out.resize(out.size() * 2);
            continue;
        }
        break;
    }
    BrotliDecoderDestroyInstance(st);
    // The stream must end exactly with the entry.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    out.resize(produced);
    return out;
}

// Where the bytes at an address lie in the program's file: the offset in the
// file of the loaded segment that holds all of them.
struct SegmentSearch {
    std::uintptr_t at;
    std::size_t size;
    std::optional<off_t> offset;
};

int find_in_program(dl_phdr_info* info, std::size_t, void* data) {
    auto* s = static_cast<SegmentSearch*>(data);
    // The program itself comes first, with no name; libraries are not ours.
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 1;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (s->at >= start && s->at - start <= ph.p_filesz && s->size <= ph.p_filesz - (s->at - start)) {
            s->offset = static_cast<off_t>(ph.p_offset + (s->at - start));
            break;
        }
    }
    return 1;
}

// The file the program was started from, open for its life. The link names
// the very file that was mapped, even once an update has put another in its
// place.
int program_file() {
    static const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    return fd;
}

// Writes the policy into a document's head so that it holds from the first
// byte the page parses, whatever the transport does with headers.
std::string with_policy(std::string html, const std::string& policy) {
    std::string meta = fmt::format(R"(<meta http-equiv="Content-Security-Policy" content="{}">)", policy);
    auto pos = html.find("<head>");
    if (pos != std::string::npos) {
        html.insert(pos + 6, meta);
    } else {
        html.insert(0, meta);
    }
    return html;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view path) {
    std::string raw;
    raw.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            int h = hex(path[i + 1]);
            int l = hex(path[i + 2]);
            if (h >= 0 && l >= 0) {
                raw.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        raw.push_back(path[i]);
    }
    // Replace invalid UTF-8 with U+FFFD.
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        auto c = static_cast<unsigned char>(raw[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = n != 0 && i + n <= raw.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(raw, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::optional<std::string> read_from_program_file(const unsigned char* at, std::size_t size) {
    SegmentSearch search{reinterpret_cast<std::uintptr_t>(at), size, std::nullopt};
    dl_iterate_phdr(find_in_program, &search);
    if (!search.offset) return std::nullopt;
    const int fd = program_file();
    if (fd < 0) return std::nullopt;
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, out.data() + got, size - got, *search.offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return out;
}

std::string content_type_for(std::string_view request_path, std::string_view bytes) {
    auto ext = extension(request_path);
    if (ext != "svg") {
        if (auto t = sniff(bytes)) return *t;
    }
    if (ext == "bin") return "application/octet-stream";
    if (ext == "css" || ext == "less") return "text/css";
    if (ext == "csv") return "text/csv";
    if (ext == "html") return "text/html";
    if (ext == "ico") return "image/vnd.microsoft.icon";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "jsonld") return "application/ld+json";
    if (ext == "mp4") return "video/mp4";
    if (ext == "rtf") return "application/rtf";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "txt") return "text/plain";
    if (ext == "png") return "image/png";
    if (ext == "woff2") return "font/woff2";
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "wav") return "audio/x-wav";
    return "text/html";
}

const AssetEntry* AssetTable::find(std::string_view key) const {
    for (const auto& e : entries_)
        if (key == e.key) return &e;
    return nullptr;
}

std::vector<std::string> AssetTable::keys() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.emplace_back(e.key);
    return out;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    const AssetEntry* e = find(key);
    if (e == nullptr) return std::nullopt;
    // The compressed bytes are read from the program's file rather than
    // through its mapping: a page of the mapping, once read, stays resident
    // in the program for its life (about 1.2 MB of the front-end read at
    // every start and never again), while a read of the file leaves the
    // pages to the kernel's cache. The mapping stands in when the file
    // cannot be read or holds something else than was mapped.
    if (auto packed = read_from_program_file(blob_ + e->offset, e->size)) {
        if (auto bytes = brotli_decompress(reinterpret_cast<const unsigned char*>(packed->data()), packed->size()))
            return bytes;
        logger().warn("assets: {} does not decompress as read from the program's file; reading it from memory",
                      e->key);
    }
    return brotli_decompress(blob_ + e->offset, e->size);
}

std::string AssetTable::content_security_policy() const {
    std::string scripts = "'self'";
    for (const char* h : script_hashes_) {
        scripts += ' ';
        scripts += h;
    }
    std::string media = "'self' data: blob:";
    for (const auto& o : media_sources_) {
        media += ' ';
        media += o;
    }
    // Styles: the front-end's components set inline styles, which carry no
    // script; everything else only from the program's own origin.
    return fmt::format(
        "default-src 'self'; script-src {}; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
        "font-src 'self' data:; media-src {}; connect-src 'self'; object-src 'none'; "
        "base-uri 'none'; form-action 'none'; frame-src 'none'",
        scripts, media);
}

AssetTable AssetTable::with_media_sources(std::vector<std::string> origins) const {
    AssetTable out = *this;
    out.media_sources_ = std::move(origins);
    return out;
}

Result<ServedAsset> AssetTable::serve(std::string_view request_path) const {
    std::string path(request_path);
    if (!path.empty() && path.back() == '/') path.pop_back();
    path = percent_decode(path);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    const std::string tries[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    std::optional<std::string> bytes;
    std::string found;
    for (std::size_t i = 0; i < std::size(tries); ++i) {
        bytes = get(tries[i]);
        if (bytes) {
            found = tries[i];
            break;
        }
        if (i + 1 < std::size(tries)) logger().debug("assets: {} missing, trying {}", tries[i], tries[i + 1]);
    }
    if (!bytes) return fail(fmt::format("asset not found: {}", request_path), "not_found");
    ServedAsset out;
    out.content_type = content_type_for(request_path, *bytes);
    if (found.ends_with(".html")) {
        out.bytes = with_policy(std::move(*bytes), content_security_policy());
    } else {
        out.bytes = std::move(*bytes);
    }
    out.key = std::move(found);
    return out;
}

}  // namespace tarnwick::gui
