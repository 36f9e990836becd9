// Build-time tool: packs a folder (the front-end's build output) into one
// blob of brotli streams plus a C++ index and an assembler file that
// includes the blob, so the program carries the files without reading disk.
//
//   tarnwick_embed <input dir> <output dir> <symbol prefix>
//
// Writes <prefix>.bin, <prefix>.cpp (defining <prefix>_table()) and <prefix>.S.
// Script files and the inline scripts of documents are hashed (SHA-256,
// Base64) for the content security policy.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& data) {
    std::size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
    if (out_size == 0) out_size = data.size() + 1024;
    std::string out(out_size, '\0');
    // Media files are compressed hard only when small; large media barely shrink.
    int quality = data.size() > (1u << 20) ? 5 : 11;
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &out_size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        std::cerr << "tarnwick_embed: brotli failed\n";
        std::exit(1);
    }
    out.resize(out_size);
    return out;
}

std::string sha256_b64(const std::string& data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, d, sizeof d);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Contents of <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = html.find("<script", pos)) != std::string::npos) {
        auto tag_end = html.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string tag = html.substr(pos, tag_end - pos);
        auto close = html.find("</script>", tag_end);
        if (close == std::string::npos) break;
        if (tag.find(" src=") == std::string::npos) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close + 9;
    }
    return out;
}

std::string c_string(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            o += buf;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tarnwick_embed <input dir> <output dir> <symbol prefix>\n";
        return 2;
    }
    fs::path in = argv[1], out_dir = argv[2];
    std::string prefix = argv[3];
    fs::create_directories(out_dir);

    std::vector<fs::path> files;
    if (fs::is_directory(in))
        for (const auto& e : fs::recursive_directory_iterator(in))
            if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());

    std::string blob;
    std::ostringstream entries, hashes;
    std::size_t n_hashes = 0;
    for (const auto& f : files) {
        std::string key = "/" + fs::relative(f, in).generic_string();
        std::string data = read_all(f);
        std::string z = compress(data);
        // Keep every stream 8-byte aligned in the blob.
        while (blob.size() % 8) blob.push_back('\0');
        entries << "    {" << c_string(key) << ", " << blob.size() << "u, " << z.size() << "u},\n";
        blob += z;
        if (key.ends_with(".js") || key.ends_with(".mjs")) {
            hashes << "    " << c_string(sha256_b64(data)) << ",\n";
            ++n_hashes;
        }
        if (key.ends_with(".html")) {
            for (const auto& s : inline_scripts(data)) {
                hashes << "    " << c_string(sha256_b64(s)) << ",\n";
                ++n_hashes;
            }
        }
    }
    blob.push_back('\0');  // never an empty blob

    std::ofstream(out_dir / (prefix + ".bin"), std::ios::binary) << blob;
    {
        std::ofstream s(out_dir / (prefix + ".S"));
        // The blob fills 64 KB windows of its own: the kernel maps a page's
        // whole window in when one page of it is read, and no read of the
        // data beside it should bring the blob's pages in (they are read
        // from the program's file instead, see AssetTable::get).
        s << "    .section .rodata\n    .balign 65536\n    .global " << prefix << "_blob\n"
          << prefix << "_blob:\n    .incbin \"" << (out_dir / (prefix + ".bin")).string() << "\"\n"
          << "    .balign 65536\n"
          << "    .section .note.GNU-stack,\"\",@progbits\n";
    }
    {
        std::ofstream c(out_dir / (prefix + ".cpp"));
        c << "// Generated by tarnwick_embed; do not edit.\n#include \"gui/assets/asset_table.h\"\n\n"
          << "extern \"C\" const unsigned char " << prefix << "_blob[];\n\nnamespace {\n"
          << "const tarnwick::gui::AssetEntry entries[] = {\n"
          << entries.str() << "    {nullptr, 0, 0}};\n"
          << "const char* const hashes[] = {\n" << hashes.str() << "    nullptr};\n}  // namespace\n\n"
          << "const tarnwick::gui::AssetTable& " << prefix << "_table() {\n"
          << "    static const tarnwick::gui::AssetTable t(std::span(entries, " << files.size() << "), " << prefix
          << "_blob, std::span(hashes, " << n_hashes << "));\n    return t;\n}\n";
    }
    std::cout << "tarnwick_embed: " << files.size() << " files, " << blob.size() << " bytes compressed\n";
    return 0;
}
