// Import of a generated ChatGPT conversations export: parsing throughput and
// peak memory. The export (1 GiB by default; IMPORT_BENCH_MB sets the size)
// is written to a temporary folder at run time and removed afterwards.
// A dry run measures reading alone; IMPORT_BENCH_COMMIT_MB (default 64)
// also imports a smaller export into a fresh database.
//
//   build/bench/import_bench
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "daemon/db/db.h"
#include "daemon/import/commit.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

std::uint64_t env_mb(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// One conversation of 12 messages on a chain, plus a side branch.
std::string conversation(std::uint64_t n) {
    std::string words;
    for (int i = 0; i < 40; ++i)
        words += fmt::format("word{} about the \\\"plan\\\" \\u00e9t\\u00e9 with some longer prose text {} ", i, n % 97);
    std::string mapping = fmt::format(R"("root-{0}": {{"id": "root-{0}", "message": null, "parent": null, "children": ["m0-{0}"]}})", n);
    for (int m = 0; m < 12; ++m) {
        const std::string parent = m == 0 ? fmt::format("root-{}", n) : fmt::format("m{}-{}", m - 1, n);
        const std::string child = m == 11 ? "" : fmt::format(R"("m{}-{}")", m + 1, n);
        mapping += fmt::format(
            R"(, "m{0}-{1}": {{"id": "m{0}-{1}", "parent": "{2}", "children": [{3}], "message": {{"id": "m{0}-{1}", )"
            R"("author": {{"role": "{4}", "name": null, "metadata": {{}}}}, "create_time": {5}.123, "update_time": null, )"
            R"("content": {{"content_type": "text", "parts": ["{6}"]}}, "status": "finished_successfully", )"
            R"("end_turn": true, "weight": 1.0, "metadata": {{"timestamp_": "absolute", "message_type": null}}, "recipient": "all"}}}})",
            m, n, parent, child, m % 2 ? "assistant" : "user", 1700000000 + n * 60 + m, words);
    }
    return fmt::format(R"({{"title": "Conversation {0}", "create_time": {1}, "update_time": {1}, "mapping": {{{2}}}, )"
                       R"("moderation_results": [], "current_node": "m11-{0}", "plugin_ids": null, "conversation_id": "c-{0}", )"
                       R"("conversation_template_id": null, "id": "c-{0}"}})",
                       n, 1700000000 + n * 60, mapping);
}

std::uint64_t generate(const fs::path& p, std::uint64_t bytes) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return 0;
    std::uint64_t written = 1, n = 0;
    std::fputc('[', f);
    while (written < bytes) {
        const std::string c = (n ? ",\n" : "") + conversation(n);
        std::fwrite(c.data(), 1, c.size(), f);
        written += c.size();
        ++n;
    }
    std::fputc(']', f);
    std::fclose(f);
    return n;
}

long peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

void run(const fs::path& dir, std::uint64_t mb, bool commit) {
    const fs::path file = dir / "conversations.json";
    const auto convs = generate(file, mb << 20);
    const auto size = fs::file_size(file);
    std::shared_ptr<db::Db> database;
    import::CommitDeps deps;
    if (commit) {
        database = db::open_database(dir / "data").value();
        deps.db = database;
    }
    const long rss_before = peak_rss_mb();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = import::import_source(file, import::ImportSourceKind::chatgpt, !commit, 1700000000, deps);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
        std::fprintf(stderr, "import failed: %s\n", r.error().to_string().c_str());
        std::exit(1);
    }
    std::printf("%s: %.1f MB, %llu conversations, %llu turns read in %.2f s: %.1f MB/s; peak RSS %ld MB (%ld MB before)\n",
                commit ? "import into a fresh database" : "parse (dry run)", size / 1048576.0,
                static_cast<unsigned long long>(r->conversations), static_cast<unsigned long long>(r->turns), s,
                size / 1048576.0 / s, peak_rss_mb(), rss_before);
    if (r->conversations != convs) std::printf("  warning: generated %llu conversations\n", static_cast<unsigned long long>(convs));
    fs::remove_all(dir / "data");
    fs::remove(file);
}

}  // namespace

int main() {
    log::Options o;
    o.filter = "warn";
    (void)log::init(o);
    const fs::path dir = fs::temp_directory_path() / fmt::format("tarnwick-import-bench-{}", ::getpid());
    fs::create_directories(dir);
    run(dir, env_mb("IMPORT_BENCH_MB", 1024), false);
    if (const auto mb = env_mb("IMPORT_BENCH_COMMIT_MB", 64); mb > 0) run(dir, mb, true);
    fs::remove_all(dir);
    return 0;
}
