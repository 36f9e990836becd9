#include "testing/counting_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

namespace tarnwick::testing::counting_vfs {
namespace {

std::atomic<std::uint64_t> g_written{0};
std::atomic<std::uint64_t> g_syncs{0};
std::atomic<std::uint64_t> g_wal_syncs{0};
sqlite3_vfs* g_real = nullptr;

struct CountingFile {
    sqlite3_file base;
    sqlite3_file* real;  // the default layer's file, right behind this struct
    bool wal;
};

std::mutex g_pages_mu;
std::map<std::uint32_t, std::uint64_t> g_wal_pages;
std::atomic<bool> g_count_pages{false};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

int cf_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int cf_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int cf_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    g_written += static_cast<std::uint64_t>(n);
    // A frame's 24-byte header starts with its page number (big-endian).
    if (reinterpret_cast<CountingFile*>(f)->wal && n == 24 && g_count_pages) {
        const auto* b = static_cast<const unsigned char*>(buf);
        const std::uint32_t page = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                   (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
        std::lock_guard l(g_pages_mu);
        ++g_wal_pages[page];
    }
    return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int cf_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int cf_sync(sqlite3_file* f, int flags) {
    ++g_syncs;
    if (reinterpret_cast<CountingFile*>(f)->wal) ++g_wal_syncs;
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int cf_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int cf_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int cf_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int cf_check(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int cf_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int cf_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int cf_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int cf_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
    return real_of(f)->pMethods->xShmMap(real_of(f), pg, sz, extend, p);
}
int cf_shm_lock(sqlite3_file* f, int off, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), off, n, flags);
}
void cf_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int cf_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int cf_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** p) {
    return real_of(f)->pMethods->xFetch(real_of(f), off, n, p);
}
int cf_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), off, p); }

const sqlite3_io_methods kCountingMethods = {3,          cf_close,   cf_read,         cf_write,     cf_truncate,
                                             cf_sync,    cf_size,    cf_lock,         cf_unlock,    cf_check,
                                             cf_control, cf_sector,  cf_device,       cf_shm_map,   cf_shm_lock,
                                             cf_shm_barrier, cf_shm_unmap, cf_fetch, cf_unfetch};

int cv_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* cf = reinterpret_cast<CountingFile*>(f);
    cf->real = reinterpret_cast<sqlite3_file*>(cf + 1);
    cf->base.pMethods = nullptr;
    cf->wal = (flags & SQLITE_OPEN_WAL) != 0;
    int rc = g_real->xOpen(g_real, name, cf->real, flags, out_flags);
    // The default files speak version 3; the forwarding methods above need it.
    if (cf->real->pMethods) cf->base.pMethods = &kCountingMethods;
    return rc;
}
int cv_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_real->xDelete(g_real, name, sync_dir); }
int cv_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int cv_full(sqlite3_vfs*, const char* name, int n, char* out) { return g_real->xFullPathname(g_real, name, n, out); }
void* cv_dlopen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void cv_dlerror(sqlite3_vfs*, int n, char* msg) { g_real->xDlError(g_real, n, msg); }
void (*cv_dlsym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void cv_dlclose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int cv_random(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int cv_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int cv_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int cv_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int cv_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

sqlite3_vfs g_counting{};

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_real = sqlite3_vfs_find(nullptr);
        g_counting.iVersion = 2;
        g_counting.szOsFile = static_cast<int>(sizeof(CountingFile)) + g_real->szOsFile;
        g_counting.mxPathname = g_real->mxPathname;
        g_counting.zName = "counting";
        g_counting.xOpen = cv_open;
        g_counting.xDelete = cv_delete;
        g_counting.xAccess = cv_access;
        g_counting.xFullPathname = cv_full;
        g_counting.xDlOpen = cv_dlopen;
        g_counting.xDlError = cv_dlerror;
        g_counting.xDlSym = cv_dlsym;
        g_counting.xDlClose = cv_dlclose;
        g_counting.xRandomness = cv_random;
        g_counting.xSleep = cv_sleep;
        g_counting.xCurrentTime = cv_time;
        g_counting.xGetLastError = cv_last_error;
        g_counting.xCurrentTimeInt64 = cv_time64;
        sqlite3_vfs_register(&g_counting, 1);
    });
}

Counts counts() { return {g_written.load(), g_syncs.load(), g_wal_syncs.load()}; }

void count_wal_pages(bool on) { g_count_pages = on; }

void clear_wal_pages() {
    std::lock_guard l(g_pages_mu);
    g_wal_pages.clear();
}

std::map<std::uint32_t, std::uint64_t> wal_pages() {
    std::lock_guard l(g_pages_mu);
    return g_wal_pages;
}

}  // namespace tarnwick::testing::counting_vfs
