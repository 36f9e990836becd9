// Where the dashboard's tutorial videos and the video-guide playlist live:
// optional keys of the settings file, empty by default (no video is offered
// and nothing is fetched).
//
//   tutorial_playlist_url = "https://videos.example.com/guides"
//   [tutorial_videos]
//   voice-tutorial = "https://videos.example.com/voice.mp4"
//
// Only absolute http(s) addresses with a plain host are taken: the origins
// of the video addresses become the pages' only media sources besides the
// program's own, so an address that could bend that policy is dropped.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tutorial_videos {

struct TutorialSources {
    std::map<std::string, std::string> videos;  // slug -> address
    std::string playlist;                       // empty: none
};

// The sources the settings file names; empty when the file is missing or
// unreadable. Bad addresses are left out (and logged).
TutorialSources read_sources(const std::filesystem::path& config_file);

// "scheme://host[:port]" of an acceptable address; nothing for anything
// else (another scheme, user info, characters a URL or a policy must not
// carry).
std::optional<std::string> address_origin(std::string_view address);

// The distinct origins of the video addresses, sorted.
std::vector<std::string> media_origins(const TutorialSources& sources);

}  // namespace tarnwick::tutorial_videos
