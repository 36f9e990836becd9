#include "core/account/auth_session_write.h"

namespace tarnwick::auth {

Result<void> write_session_locked(const Session& session, const AuthSettings& settings) {
    MutexLock process_lock(refresh_mutex());
    auto file_lock = acquire_refresh_lock(settings);
    auto saved = save_session(session, settings.session_file);
    file_lock.reset();
    return saved;
}

}  // namespace tarnwick::auth
