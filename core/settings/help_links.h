// The addresses the dashboard's help pages open in the browser: optional
// keys of the settings file, empty by default (a link that is not set is not
// offered).
//
//   [help_links]
//   discord = "https://discord.example.com/invite"
//   docs = "https://docs.example.com"
//   bug_form = "https://forms.example.com/bug"
//   [help_links.creators]
//   "Ada Lovelace" = "https://example.com/ada"
//
// Only absolute http(s) addresses with a plain host are taken.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::help_links {

struct HelpLinks {
    // "discord", "slack", "reddit", "x", "linkedin", "instagram", "docs",
    // "bug_form" -> address.
    std::map<std::string, std::string> links;
    // Creator name and profile address, by name.
    std::vector<std::pair<std::string, std::string>> creators;
};

// The links the settings file names; empty when the file is missing or
// unreadable. Unknown keys and bad addresses are left out (and logged).
HelpLinks read_help_links(const std::filesystem::path& config_file);

}  // namespace tarnwick::help_links
