// The request records of what the server reads itself (one item of a
// batch of reads) and of the simulated desktop's test route.
#include <nlohmann/json.hpp>

#include "core/api/body_decode.h"
#include "core/api/routes.h"

namespace tarnwick::api::records {

using namespace wire;

// One read of a /batch: a GET route's path and its query parameters.
const RecordSpec& batch_item() {
    static const RecordSpec s{"BatchItem",
                              {required("path", string_t()),
                               defaulted("params", map_of(string_t()), nlohmann::json::object())}};
    return s;
}

// /e2e/desktop-scene: the scene the simulated desktop shows from now on.
const RecordSpec& e2e_desktop_scene() {
    static const RecordSpec s{"Req", {required("scene", any_t())}};
    return s;
}

}  // namespace tarnwick::api::records
