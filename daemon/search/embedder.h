// The static-embedding model: a WordPiece tokenizer and one embedding
// matrix. A text is tokenised, each token's row is looked up, the rows are
// averaged and, when the model asks for it, scaled to unit length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace tarnwick::search::vector {

// One shared, thread-safe embedding model.
class Embedder {
public:
    virtual ~Embedder() = default;
    virtual std::optional<std::vector<float>> embed(std::string_view text) const = 0;
};

class StaticEmbedder final : public Embedder {
public:
    // Reads "tokenizer.json", "model.safetensors" and "config.json" from a
    // model folder. Any missing or malformed file, an unsupported tensor
    // type or an unknown token missing from the vocabulary is an error.
    static Result<std::shared_ptr<StaticEmbedder>> load(const std::filesystem::path& dir);

    std::optional<std::vector<float>> embed(std::string_view text) const override;

    // The token ids of a text, as the model's tokenizer splits it.
    std::vector<std::int64_t> tokenize(std::string_view text) const;

    std::size_t dimensions() const { return dims_; }

private:
    std::unordered_map<std::string, std::int64_t> vocab_;
    std::int64_t unk_id_ = 0;
    std::string prefix_ = "##";
    bool lowercase_ = true;
    std::size_t max_word_chars_ = 100;
    std::size_t rows_ = 0;
    std::size_t dims_ = 0;
    std::vector<float> matrix_;                // rows_ x dims_
    std::vector<float> weights_;               // per token id, optional
    std::vector<std::int64_t> mapping_;        // token id -> row, optional
    bool normalize_ = true;
};

}  // namespace tarnwick::search::vector
