// The daemon's command line: the flags, the order in which they are looked
// at, and the help text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli {

// What the command line asks for; the first match in this order wins.
enum class Action {
    accessibility_check,  // --ax-trusted-once / --ax-control-probe: print "true"
    help,            // -h / --help
    version,         // -V / --version: print the version
    scorecard,       // --scorecard
    cache_probe,     // --cache-probe
    byok_check,      // --byok-check
    run,             // the normal start
};

struct Options {
    Action action = Action::run;
    bool reset_db = false;
    bool reset_identity = false;
    // --replace-inferred-work was given; `plan_file` is the argument after it
    // (empty when it was the last one).
    bool replace_inferred_work = false;
    std::string plan_file;
    bool plan_file_missing = false;
};

// Every test is an exact, case-sensitive comparison of one whole argument;
// the first element (the program) is skipped and unknown arguments are
// ignored.
Options parse(const std::vector<std::string>& args);

// The 18-line help text, each line ended by a line feed.
std::string_view help_text();

}  // namespace tarnwick::cli
