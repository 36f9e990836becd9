#include "daemon/app/identity_state.h"


#include "base/fs.h"
#include "base/unicode.h"
#include "core/settings/identity.h"

namespace tarnwick::identity_state {

std::optional<std::string> OptionalText::get() const {
    ReaderLock lock(mu_);
    return value_;
}

void set_global_optional_text(OptionalText& holder, std::string_view text) {
    const std::string_view trimmed = text::trim_ws(text);
    WriterLock lock(holder.mu_);
    if (trimmed.empty())
        holder.value_.reset();
    else
        holder.value_ = std::string(text);
}

std::shared_ptr<IdentityState> load(const std::filesystem::path& identity_path) {
    auto state = std::make_shared<IdentityState>();
    if (auto bytes = read_file(identity_path))
        if (auto name = identity::parse_name_line(*bytes)) set_global_optional_text(state->user_name, *name);
    return state;
}

}  // namespace tarnwick::identity_state
