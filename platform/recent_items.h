// The desktop's own record of the files and pages the user opened recently,
// as the onboarding reads it to know what the user has been working on.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::platform {

struct RecentItem {
    std::string uri;          // "file:///home/…" or a web address
    std::string path;         // the local file a "file:" address names, shown as text; else empty
    std::string title;        // empty when the record gives none
    std::string description;  // empty when the record gives none
    std::string mime_type;
    // The program that opened it last, as the record names it ("gedit",
    // "org.gnome.TextEditor"); empty when none is named.
    std::string application;
    std::int64_t added = 0;     // Unix seconds; 0 when unknown
    std::int64_t modified = 0;  // Unix seconds of the last use; 0 when unknown
};

}  // namespace tarnwick::platform
