// A tiny static-embedding model written to a folder for tests: a WordPiece
// vocabulary of a few words and a 512-column matrix in which token i has a
// 1 in column i, so the embedding of a text is easy to predict.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::search::vector::testing {

inline const std::vector<std::string>& fixture_vocab() {
    static const std::vector<std::string> v = {"[UNK]", "alpha", "beta",  "gamma", "delta", "report",
                                               "budget", "meet", "##ing", "##s",   ",",     "!"};
    return v;
}

struct ModelOptions {
    std::string dtype = "F32";  // F32 or F16 for the matrix
    std::string unk = "[UNK]";
    bool normalize = true;
    bool truncate = false;  // cut the safetensors file short
};

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_model(const std::filesystem::path& dir, const ModelOptions& o = {}) {
    std::filesystem::create_directories(dir);
    const auto& vocab = fixture_vocab();
    nlohmann::json v = nlohmann::json::object();
    for (std::size_t i = 0; i < vocab.size(); ++i) v[vocab[i]] = i;
    nlohmann::json tok = {{"model", {{"type", "WordPiece"}, {"unk_token", o.unk}, {"continuing_subword_prefix", "##"},
                                     {"max_input_chars_per_word", 100}, {"vocab", v}}},
                          {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}}};
    write_bytes(dir / "tokenizer.json", tok.dump());
    write_bytes(dir / "config.json", nlohmann::json{{"normalize", o.normalize}}.dump());

    const std::size_t rows = vocab.size(), cols = 512;
    std::string data;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            // Token r points along column r, with a faint shared component.
            const float x = (c == r) ? 2.0f : (c == 511 ? 0.25f : 0.0f);
            if (o.dtype == "F16") {
                const std::uint16_t h = x == 2.0f ? 0x4000 : (x == 0.25f ? 0x3400 : 0);
                data.push_back(static_cast<char>(h & 0xFF));
                data.push_back(static_cast<char>(h >> 8));
            } else if (o.dtype == "F32") {
                char b[4];
                std::memcpy(b, &x, 4);
                data.append(b, 4);
            } else {  // an 8-bit type the loader does not read
                data.push_back(static_cast<char>(x));
            }
        }
    nlohmann::json head = {{"embeddings", {{"dtype", o.dtype}, {"shape", {rows, cols}}, {"data_offsets", {0, data.size()}}}}};
    const std::string h = head.dump();
    std::string file;
    std::uint64_t n = h.size();
    for (int i = 0; i < 8; ++i) file.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    file += h;
    file += data;
    if (o.truncate) file.resize(file.size() - 100);
    write_bytes(dir / "model.safetensors", file);
}

}  // namespace tarnwick::search::vector::testing
