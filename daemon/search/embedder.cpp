#include "daemon/search/embedder.h"

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/unicode.h"
#include "daemon/search/vector_distance.h"

namespace tarnwick::search::vector {

namespace {

using nlohmann::json;

struct Tensor {
    std::string dtype;
    std::vector<std::size_t> shape;
    std::string_view bytes;
};

Result<std::unordered_map<std::string, Tensor>> read_safetensors(const std::string& file) {
    if (file.size() < 8) return fail("model.safetensors: file too short", "model");
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(file[i]);
    if (n > file.size() - 8) return fail("model.safetensors: header length out of range", "model");
    json head = json::parse(file.begin() + 8, file.begin() + 8 + static_cast<std::ptrdiff_t>(n), nullptr, false);
    if (!head.is_object()) return fail("model.safetensors: header is not a JSON object", "model");
    const std::string_view data = std::string_view(file).substr(8 + n);
    std::unordered_map<std::string, Tensor> out;
    for (auto& [name, t] : head.items()) {
        if (name == "__metadata__") continue;
        if (!t.is_object() || !t.contains("dtype") || !t.contains("shape") || !t.contains("data_offsets"))
            return fail("model.safetensors: tensor " + name + " is incomplete", "model");
        Tensor x;
        if (!t["dtype"].is_string() || !t["shape"].is_array() || !t["data_offsets"].is_array() ||
            t["data_offsets"].size() != 2)
            return fail("model.safetensors: tensor " + name + " is malformed", "model");
        x.dtype = t["dtype"].get<std::string>();
        std::size_t elems = 1;
        for (auto& d : t["shape"]) {
            if (!d.is_number_unsigned()) return fail("model.safetensors: bad shape of " + name, "model");
            x.shape.push_back(d.get<std::size_t>());
            elems *= x.shape.back();
        }
        auto& off = t["data_offsets"];
        if (!off[0].is_number_unsigned() || !off[1].is_number_unsigned())
            return fail("model.safetensors: bad offsets of " + name, "model");
        const auto b = off[0].get<std::size_t>(), e = off[1].get<std::size_t>();
        if (b > e || e > data.size()) return fail("model.safetensors: offsets of " + name + " out of range", "model");
        std::size_t width = x.dtype == "F32" || x.dtype == "I32" ? 4
                            : x.dtype == "F16" || x.dtype == "BF16" ? 2
                            : x.dtype == "I64" || x.dtype == "F64" ? 8
                                                                    : 0;
        if (width != 0 && elems * width != e - b)
            return fail("model.safetensors: size of " + name + " does not match its shape", "model");
        x.bytes = data.substr(b, e - b);
        out.emplace(name, std::move(x));
    }
    return out;
}

Result<std::vector<float>> to_floats(const Tensor& t, const std::string& name) {
    std::size_t n = 1;
    for (auto d : t.shape) n *= d;
    std::vector<float> v(n);
    const auto* p = reinterpret_cast<const unsigned char*>(t.bytes.data());
    for (std::size_t i = 0; i < n; ++i) {
        if (t.dtype == "F32") {
            std::uint32_t b = p[4 * i] | (p[4 * i + 1] << 8) | (p[4 * i + 2] << 16) |
                              (static_cast<std::uint32_t>(p[4 * i + 3]) << 24);
            std::memcpy(&v[i], &b, 4);
        } else if (t.dtype == "F16") {
            v[i] = f16_to_f32(static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
        } else if (t.dtype == "BF16") {
            std::uint32_t b = static_cast<std::uint32_t>(p[2 * i] | (p[2 * i + 1] << 8)) << 16;
            std::memcpy(&v[i], &b, 4);
        } else {
            return fail("model.safetensors: unsupported tensor type " + t.dtype + " of " + name, "model");
        }
    }
    return v;
}

Result<json> read_json(const std::filesystem::path& p) {
    auto bytes = read_file(p);
    if (!bytes) return fail(p.filename().string() + ": " + bytes.error().message(), "model");
    json j = json::parse(*bytes, nullptr, false);
    if (j.is_discarded()) return fail(p.filename().string() + ": not valid JSON", "model");
    return j;
}

bool is_punct(char32_t c) {
    return c < 0x80 && ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126));
}

}  // namespace

Result<std::shared_ptr<StaticEmbedder>> StaticEmbedder::load(const std::filesystem::path& dir) {
    auto e = std::make_shared<StaticEmbedder>();
    json tok = TW_TRY(read_json(dir / "tokenizer.json"));
    json cfg = TW_TRY(read_json(dir / "config.json"));
    if (!tok.contains("model") || !tok["model"].is_object() || !tok["model"].contains("vocab") ||
        !tok["model"]["vocab"].is_object())
        return fail("tokenizer.json: no model vocabulary", "model");
    const json& m = tok["model"];
    for (auto& [word, id] : m["vocab"].items()) {
        if (!id.is_number_integer() || id.get<std::int64_t>() < 0)
            return fail("tokenizer.json: bad id of token " + word, "model");
        e->vocab_.emplace(word, id.get<std::int64_t>());
    }
    const std::string unk = m.value("unk_token", std::string("[UNK]"));
    auto u = e->vocab_.find(unk);
    if (u == e->vocab_.end()) return fail("tokenizer.json: unknown token " + unk + " is not in the vocabulary", "model");
    e->unk_id_ = u->second;
    if (m.contains("continuing_subword_prefix") && m["continuing_subword_prefix"].is_string())
        e->prefix_ = m["continuing_subword_prefix"].get<std::string>();
    if (m.contains("max_input_chars_per_word") && m["max_input_chars_per_word"].is_number_unsigned())
        e->max_word_chars_ = m["max_input_chars_per_word"].get<std::size_t>();
    if (tok.contains("normalizer") && tok["normalizer"].is_object() && tok["normalizer"].contains("lowercase") &&
        tok["normalizer"]["lowercase"].is_boolean())
        e->lowercase_ = tok["normalizer"]["lowercase"].get<bool>();
    if (cfg.is_object() && cfg.contains("normalize") && cfg["normalize"].is_boolean())
        e->normalize_ = cfg["normalize"].get<bool>();

    auto file = read_file(dir / "model.safetensors");
    if (!file) return fail("model.safetensors: " + file.error().message(), "model");
    auto tensors = TW_TRY(read_safetensors(*file));
    auto emb = tensors.find("embeddings");
    if (emb == tensors.end()) return fail("model.safetensors: no tensor \"embeddings\"", "model");
    if (emb->second.shape.size() != 2 || emb->second.shape[0] == 0 || emb->second.shape[1] == 0)
        return fail("model.safetensors: \"embeddings\" is not a non-empty matrix", "model");
    e->rows_ = emb->second.shape[0];
    e->dims_ = emb->second.shape[1];
    e->matrix_ = TW_TRY(to_floats(emb->second, "embeddings"));
    if (auto w = tensors.find("weights"); w != tensors.end()) {
        e->weights_ = TW_TRY(to_floats(w->second, "weights"));
    }
    if (auto mp = tensors.find("mapping"); mp != tensors.end()) {
        const Tensor& t = mp->second;
        if (t.dtype != "I64" && t.dtype != "I32")
            return fail("model.safetensors: unsupported tensor type " + t.dtype + " of mapping", "model");
        const std::size_t w = t.dtype == "I64" ? 8 : 4;
        const auto* p = reinterpret_cast<const unsigned char*>(t.bytes.data());
        for (std::size_t i = 0; i < t.bytes.size() / w; ++i) {
            std::uint64_t v = 0;
            for (std::size_t k = w; k-- > 0;) v = (v << 8) | p[i * w + k];
            std::int64_t row = w == 8 ? static_cast<std::int64_t>(v) : static_cast<std::int32_t>(v);
            if (row < 0 || static_cast<std::size_t>(row) >= e->rows_)
                return fail("model.safetensors: mapping points outside the matrix", "model");
            e->mapping_.push_back(row);
        }
    }
    // Every token must reach a row, or encoding would read outside the matrix.
    for (auto& [word, id] : e->vocab_) {
        const auto i = static_cast<std::size_t>(id);
        if (!e->mapping_.empty() ? i >= e->mapping_.size() : i >= e->rows_)
            return fail("model.safetensors: token " + word + " has no embedding row", "model");
        if (!e->weights_.empty() && i >= e->weights_.size())
            return fail("model.safetensors: token " + word + " has no weight", "model");
    }
    return e;
}

std::vector<std::int64_t> StaticEmbedder::tokenize(std::string_view input) const {
    const std::string lowered = lowercase_ ? text::to_lower(input) : std::string(input);
    // Words: runs of non-space, non-punctuation characters; each punctuation
    // character is a word of its own.
    std::vector<std::string_view> words;
    std::string_view s = lowered;
    std::size_t pos = 0, word_start = std::string::npos;
    while (pos < s.size()) {
        const std::size_t at = pos;
        const char32_t c = text::next_code_point(s, pos);
        const bool space = text::is_white_space(c) || c == 0 || c == 0xFFFD;
        if (space || is_punct(c)) {
            if (word_start != std::string::npos) words.push_back(s.substr(word_start, at - word_start));
            word_start = std::string::npos;
            if (!space) words.push_back(s.substr(at, pos - at));
        } else if (word_start == std::string::npos) {
            word_start = at;
        }
    }
    if (word_start != std::string::npos) words.push_back(s.substr(word_start));

    std::vector<std::int64_t> ids;
    std::string probe;
    for (auto w : words) {
        if (text::char_count(w) > max_word_chars_) {
            ids.push_back(unk_id_);
            continue;
        }
        std::vector<std::int64_t> pieces;
        std::size_t start = 0;
        bool bad = false;
        while (start < w.size()) {
            std::size_t end = w.size();
            std::int64_t found = -1;
            while (end > start) {
                probe.assign(start > 0 ? prefix_ : std::string());
                probe.append(w.substr(start, end - start));
                if (auto it = vocab_.find(probe); it != vocab_.end()) {
                    found = it->second;
                    break;
                }
                do --end;
                while (end > start && (static_cast<unsigned char>(w[end]) & 0xC0) == 0x80);
            }
            if (found < 0) {
                bad = true;
                break;
            }
            pieces.push_back(found);
            start = end;
        }
        if (bad) ids.push_back(unk_id_);
        else ids.insert(ids.end(), pieces.begin(), pieces.end());
    }
    return ids;
}

std::optional<std::vector<float>> StaticEmbedder::embed(std::string_view text) const {
    const auto ids = tokenize(text);
    if (ids.empty()) return std::nullopt;
    std::vector<double> acc(dims_, 0.0);
    for (auto id : ids) {
        const auto i = static_cast<std::size_t>(id);
        const std::size_t row = mapping_.empty() ? i : static_cast<std::size_t>(mapping_[i]);
        const double w = weights_.empty() ? 1.0 : weights_[i];
        const float* r = &matrix_[row * dims_];
        for (std::size_t d = 0; d < dims_; ++d) acc[d] += w * r[d];
    }
    std::vector<float> out(dims_);
    double norm = 0.0;
    for (std::size_t d = 0; d < dims_; ++d) {
        acc[d] /= static_cast<double>(ids.size());
        norm += acc[d] * acc[d];
    }
    norm = std::sqrt(norm);
    const double scale = normalize_ && norm > 0.0 ? 1.0 / norm : 1.0;
    for (std::size_t d = 0; d < dims_; ++d) out[d] = static_cast<float>(acc[d] * scale);
    return out;
}

}  // namespace tarnwick::search::vector
