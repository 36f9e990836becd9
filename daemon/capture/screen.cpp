#include "daemon/capture/screen.h"

#include "core/privacy/private_window.h"
#include "core/privacy/redact.h"

namespace tarnwick::capture {

Result<bool> screen_item(const ScreenContext& ctx, db::Connection& c, capture::SnapshotRow item) {
    if (private_window::is_excluded(ctx.rules, item.app, item.window_title, item.url, item.domain)) return false;
    if (ctx.redactor && ctx.redactor->enabled()) {
        item.content = redact::redact_text(*ctx.redactor, item.content);
        item.window_title = redact::redact_text(*ctx.redactor, item.window_title);
        if (item.url) item.url = redact::redact_url(*ctx.redactor, *item.url);
    }
    TW_TRY(upsert_snapshot(c, item, ctx.attention_gate));
    return true;
}

}  // namespace tarnwick::capture
