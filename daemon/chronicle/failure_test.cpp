#include "daemon/chronicle/failure.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "base/log.h"
#include "daemon/db/sqlite.h"

namespace tarnwick::chronicle {
namespace {

using namespace std::chrono_literals;

// What the chronicle target logged at warning level and above.
struct ChronicleLines {
    std::vector<std::string> lines;
    std::size_t id;
    ChronicleLines() {
        id = log::add_event_observer(log::Level::warn, [this](log::Level l, std::string_view target, std::string_view m) {
            if (target == "tarnwick_d::chronicle")
                lines.push_back(std::string(l == log::Level::error ? "ERROR " : "WARN ") + std::string(m));
        });
    }
    ~ChronicleLines() { log::remove_event_observer(id); }
};

TEST(ChronicleFailure, TransientStorageErrorsAreTheSixCodesAnywhereInTheChain) {
    for (int rc : {SQLITE_BUSY, SQLITE_LOCKED, SQLITE_NOMEM, SQLITE_IOERR, SQLITE_FULL, SQLITE_CANTOPEN,
                   SQLITE_IOERR_WRITE, SQLITE_BUSY_SNAPSHOT}) {
        Error e = db::sqlite_error(rc, "x");
        e.context("writing the hour chronicle");
        EXPECT_TRUE(is_transient_storage_error(e)) << rc;
    }
    for (int rc : {SQLITE_CORRUPT, SQLITE_CONSTRAINT, SQLITE_READONLY, SQLITE_ERROR})
        EXPECT_FALSE(is_transient_storage_error(db::sqlite_error(rc, "x"))) << rc;
    EXPECT_FALSE(is_transient_storage_error(Error("database is locked")));
}

TEST(ChronicleFailure, PausesRaiseTheSharedDeadlineAndSayForHowLong) {
    ChronicleLines logged;
    PauseDeadline shared;
    const auto mono = std::chrono::steady_clock::time_point{} + 1h;
    EXPECT_EQ(pause_for_quota_error(shared, 1000, mono), mono + 1800s);
    EXPECT_EQ(shared.get(), 2800);
    // A shorter pause never shortens a longer one.
    shared.raise_to(9000);
    pause_for_quota_error(shared, 1000, mono);
    EXPECT_EQ(shared.get(), 9000);

    Error e = db::sqlite_error(SQLITE_FULL, "database or disk is full");
    e.context("storing the day chronicle");
    EXPECT_EQ(pause_for_storage_error("dirty chronicle regen", e, mono), mono + 300s);
    ASSERT_EQ(logged.lines.size(), 3u);
    EXPECT_EQ(logged.lines[0],
              "WARN Background chronicle/wiki generation paused for 30 min \u2014 the gateway declined an LLM call (rate "
              "or daily limit reached, or the sign-in was refused). Re-probing after the cooldown; restart Tarnwick to "
              "resume immediately.");
    EXPECT_EQ(logged.lines[2],
              "WARN Background chronicle generation paused for 5 min \u2014 dirty chronicle regen failed with a transient "
              "storage error (storing the day chronicle). The local database looks unwritable (I/O error, disk-full, or "
              "lock contention); re-probing after the cooldown, or restart Tarnwick to resume immediately.");
}

// A network failure anywhere in the chain is a warning that the period is
// tried again; anything else is an error. Either line shows the outermost
// message alone.
TEST(ChronicleFailure, NetworkFailuresAreWarningsOthersErrorsWithTheOuterMessage) {
    ChronicleLines logged;
    Error net("error sending request for url (http://gw/v1/responses): Connection Refused");
    net.context("hour chronicle call");
    classify_llm_failure("Hour", "2025-03-12T09", net);
    Error other("the model returned an empty summary");
    other.context("day chronicle call");
    classify_llm_failure("day", "2025-03-12", other);
    EXPECT_EQ(logged.lines, (std::vector<std::string>{
                                "WARN Hour chronicle skipped for 2025-03-12T09 \u2014 transient network failure, will "
                                "retry: hour chronicle call",
                                "ERROR day chronicle failed for 2025-03-12: day chronicle call"}));
}

}  // namespace
}  // namespace tarnwick::chronicle
