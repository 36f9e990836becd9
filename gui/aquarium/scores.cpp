#include "gui/aquarium/scores.h"

#include <chrono>

#include "base/log.h"
#include "base/unicode.h"
#include "core/net/http.h"
#include "gui/commands/args.h"

namespace tarnwick::gui::aquarium {

namespace {

using nlohmann::json;

const auto& scores_log() {
    static const auto l = log::get("tarnwick_lib::flappy");
    return l;
}

// Initials, as the game makes them: a few letters, never a whole text.
constexpr std::size_t kMostNameChars = 8;
// No run of the game gets anywhere near this.
constexpr long long kMostScore = 1'000'000;
constexpr std::size_t kMostClientIdChars = 64;

Result<std::string> base_address(const ScoreDeps& deps) {
    std::string base = deps.gateway_base ? deps.gateway_base() : std::string();
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return fail("no score service is configured (gateway_base_url in config.toml)");
    if (!base.starts_with("https://") && !base.starts_with("http://"))
        return fail("the gateway address is not an http(s) address");
    return base;
}

Result<json> exchange(net::Request r) {
    r.connect_timeout = std::chrono::seconds(10);
    r.timeout = std::chrono::seconds(20);
    const auto reply = net::perform(r);
    if (!reply.ok()) return fail(reply.to_error().to_string());
    if (reply.status < 200 || reply.status > 299) return fail(score_failure(reply.status, reply.body));
    auto value = json::parse(reply.body, nullptr, false);
    if (value.is_discarded()) return fail(score_failure(reply.status, reply.body) + " (not JSON)");
    return value;
}

}  // namespace

std::string score_failure(int status, const std::string& body) {
    std::string what;
    if (!body.empty())
        what = std::string(text::truncate_chars(text::from_utf8_lossy(body), 140));
    else if (const auto words = net::reason_phrase(status); words != "<unknown status code>")
        what = words;
    else
        what = "no body";
    return std::to_string(status) + " " + what;
}

Result<json> load_leaderboard(const ScoreDeps& deps) {
    net::Request r;
    r.url = TW_TRY(base_address(deps)) + "/v1/flappy/leaderboard?limit=50";
    auto answer = exchange(std::move(r));
    if (!answer) scores_log().info("leaderboard not loaded: {}", answer.error().message());
    return answer;
}

Result<json> submit_score(const ScoreDeps& deps, const std::string& name, long long score,
                          const std::string& client_id) {
    net::Request r;
    r.method = "POST";
    r.url = TW_TRY(base_address(deps)) + "/v1/flappy/score";
    r.headers = {{"content-type", "application/json"}};
    json body{{"name", name}, {"score", score}};
    if (!client_id.empty()) body["client_id"] = client_id;
    r.body = body.dump();
    auto answer = exchange(std::move(r));
    if (!answer) scores_log().info("score not submitted: {}", answer.error().message());
    return answer;
}

void register_score_commands(CommandTable& t, ScoreDeps deps) {
    register_command(t, "flappy_leaderboard",
                     [deps](const json&, CommandContext&) -> Result<json> { return load_leaderboard(deps); });
    register_command(t, "flappy_score", [deps](const json& a, CommandContext& c) -> Result<json> {
        auto name = std::string(text::trim_ws(TW_TRY(args::text(a, c, "name"))));
        auto score = TW_TRY(args::integer(a, c, "score"));
        auto client_id = TW_TRY(args::opt_text(a, c, "client_id")).value_or("");
        if (name.empty() || text::char_count(name) > kMostNameChars)
            return fail("invalid args `name` for command `flappy_score`: initials of at most 8 characters");
        if (score < 1 || score > kMostScore)
            return fail("invalid args `score` for command `flappy_score`: a whole number from 1 to 1000000");
        if (client_id.size() > kMostClientIdChars)
            return fail("invalid args `client_id` for command `flappy_score`: at most 64 characters");
        return submit_score(deps, name, score, client_id);
    });
}

}  // namespace tarnwick::gui::aquarium
