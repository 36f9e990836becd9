#include "gui/client/records.h"

#include <thread>

#include "core/settings/config.h"
#include "core/api/memory_requests.h"

namespace tarnwick::gui::client {
namespace {

using nlohmann::json;
constexpr auto kRecordsPost = std::chrono::milliseconds(15000);

}  // namespace

json to_json(const RewriteOutputRecord& r) { return api::record_to_json(r); }

std::optional<RecordedOutput> read_recorded_output(const json& j) {
    if (!j.is_object()) return std::nullopt;
    auto id = j.find("output_id");
    auto at = j.find("output_created_at");
    auto i64 = [](const json& v) -> std::optional<std::int64_t> {
        if (v.is_number_unsigned()) {
            if (v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(v.get<std::uint64_t>());
        }
        if (v.is_number_integer()) return v.get<std::int64_t>();
        return std::nullopt;
    };
    if (id == j.end() || at == j.end()) return std::nullopt;
    auto oid = i64(*id), oat = i64(*at);
    if (!oid || !oat || *oid <= 0) return std::nullopt;
    return RecordedOutput{*oid, *oat};
}

void record_inline_rewrite(Workers& workers, std::shared_ptr<const DaemonClients> daemons, std::string app,
                           std::optional<std::string> domain, std::string mode) {
    workers.spawn("inline rewrite record", [daemons = std::move(daemons), app = std::move(app),
                                            domain = std::move(domain), mode = std::move(mode)] {
        auto c = daemons->get();
        if (!c) return;
        (void)c->post_json(api::routes::post_inline_rewrite_record, api::record_to_json(api::RewriteUseRequest{app, domain, mode}),
                           kRecordsPost);
    });
}

void record_voice_note(Workers& workers, std::shared_ptr<const DaemonClients> daemons) {
    workers.spawn("voice note record", [daemons = std::move(daemons)] {
        auto c = daemons->get();
        if (!c) return;
        (void)c->post_json(api::routes::post_stats_record, api::record_to_json(api::StatsRecordRequest{"voice_note"}), kRecordsPost);
    });
}

ClientResult<std::optional<RecordedOutput>> record_rewrite_output(const McpClient& c, const RewriteOutputRecord& r) {
    auto reply = c.post_json(api::routes::post_inline_rewrite_record_output, to_json(r), kRecordsPost);
    if (!reply) return std::unexpected(reply.error());
    return read_recorded_output(*reply);
}

ClientResult<void> record_inline_exchange(const McpClient& c,
                                          const std::vector<std::pair<std::string, std::string>>& messages,
                                          const std::optional<std::string>& thread_id) {
    for (const auto& [role, content] : messages) {
        auto r = c.post_json(api::routes::post_chat_record,
                             api::record_to_json(api::ChatRecordRequest{role, content, thread_id, "inline"}), kRecordsPost);
        if (!r) return std::unexpected(r.error());
    }
    return {};
}

ClientResult<void> record_chat_exchange(const McpClient& c, const std::string& role, const std::string& content,
                                        const std::optional<std::string>& thread_id) {
    auto r = c.post_json(api::routes::post_chat_record,
                         api::record_to_json(api::ChatRecordRequest{role, content, thread_id, std::nullopt}), kRecordsPost);
    if (!r) return std::unexpected(r.error());
    return {};
}

ClientResult<json> post_rewrite_feedback(const McpClient& c, const std::string& action, const json& body) {
    namespace r = api::routes;
    for (const api::Route* route : {&r::post_rewrite_feedback_record, &r::post_rewrite_feedback_status,
                                    &r::post_rewrite_feedback_configure, &r::post_rewrite_feedback_share})
        if (route->path.substr(route->path.rfind('/') + 1) == action)
            return c.post_json(*route, body, std::chrono::milliseconds(30000));
    return std::unexpected(ClientError::plain("unknown rewrite feedback action: " + action));
}

}  // namespace tarnwick::gui::client
