#include "daemon/commands/cli.h"

#include <algorithm>

namespace tarnwick::cli {

Options parse(const std::vector<std::string>& args) {
    auto has = [&](std::string_view flag) {
        return std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                           [&](const std::string& a) { return a == flag; });
    };
    Options o;
    o.reset_db = has("--reset-db");
    o.reset_identity = has("--reset-identity");
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--replace-inferred-work") {
            o.replace_inferred_work = true;
            if (i + 1 < args.size())
                o.plan_file = args[i + 1];
            else
                o.plan_file_missing = true;
            break;
        }
    }
    if (has("--ax-trusted-once") || has("--ax-control-probe"))
        o.action = Action::accessibility_check;
    else if (has("-h") || has("--help"))
        o.action = Action::help;
    else if (has("-V") || has("--version"))
        o.action = Action::version;
    else if (has("--scorecard"))
        o.action = Action::scorecard;
    else if (has("--cache-probe"))
        o.action = Action::cache_probe;
    else if (has("--byok-check"))
        o.action = Action::byok_check;
    return o;
}

std::string_view help_text() {
    static constexpr std::string_view text =
        "tarnwick_d \u2014 personal activity daemon\n"
        "\n"
        "USAGE:\n"
        "  tarnwick_d [FLAGS]\n"
        "\n"
        "FLAGS:\n"
        "  --reset-db         Delete the database, vector index, identity file and chats before starting.\n"
        "                     Useful for debugging. IRREVERSIBLE \u2014 all captured history is lost.\n"
        "  --replace-inferred-work FILE  Apply a reviewed inferred-work cache plan, then exit (app must be closed).\n"
        "  --reset-identity   Delete and regenerate only identity.txt from the current database\n"
        "                     and system signals. Captured history is preserved.\n"
        "  --ax-trusted-once  Print whether reading other programs through AT-SPI is allowed and exit\n"
        "                     (no grant is needed on this desktop).\n"
        "  --ax-control-probe The same check as --ax-trusted-once.\n"
        "  --scorecard        Print a read-only memory-quality scorecard (capture SNR, entity\n"
        "                     quality, coverage) for the current database and exit.\n"
        "  --byok-check       Send three test requests to the endpoint in ~/.tarnwick/byok.toml\n"
        "                     (background, streamed rewrite, tool call) and exit.\n"
        "  -V, --version      Print the version and exit.\n"
        "  -h, --help         Print this message and exit.\n";
    return text;
}

}  // namespace tarnwick::cli
