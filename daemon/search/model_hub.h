// Fetching the embedding model from the model hub: the three model files are
// downloaded once into a cache folder, each checked against the size and
// SHA-256 the hub announces and written through a temporary file and a
// rename, so a broken transfer never leaves a file that looks complete.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "daemon/search/vector.h"

namespace tarnwick::search::vector {

inline constexpr std::string_view kModelRepo = "minishlab/potion-base-32M";
// The files the loader reads, in the order they are fetched.
inline constexpr std::string_view kModelFiles[] = {"config.json", "tokenizer.json", "model.safetensors"};

struct HubOptions {
    std::string base_url;              // the hub's address, e.g. "https://huggingface.co"
    std::filesystem::path cache_dir;   // where this model's files are kept
    std::string repo{kModelRepo};
    std::string revision = "main";
    std::chrono::milliseconds connect_timeout{20'000};
    // A transfer that moves no byte for this long is given up.
    std::chrono::seconds stall_timeout{60};
};

// The model's cache folder under the daemon's data folder.
std::filesystem::path model_cache_dir(const std::filesystem::path& data_dir);

// Downloads every model file the cache folder does not hold yet and returns
// the folder. Files already there are used as they are (only the first run
// downloads). Errors name the file and what went wrong; a failed file leaves
// nothing behind.
Result<std::filesystem::path> fetch_model(const HubOptions& options);

// The loader's provider: fetch, then read the model from the cache folder.
ModelProvider model_hub(HubOptions options);

}  // namespace tarnwick::search::vector
