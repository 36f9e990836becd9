// Test-only SQLite VFS that wraps the default one and injects faults into
// the main database file: a failing open, or failing reads. Header-only and
// included only by tests, so it never reaches the product library.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string>

namespace tarnwick::db::testing {

struct FaultPlan {
    std::atomic<int> open_error{0};   // result code for xOpen of a main db
    std::atomic<int> read_error{0};   // result code for xRead of a main db
    std::atomic<int> remaining{0};    // faults left to inject (-1: forever)
    std::atomic<int> injected{0};
};

inline FaultPlan& fault_plan() {
    static FaultPlan p;
    return p;
}

namespace fault_vfs_detail {

struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool main_db;
};

inline sqlite3_vfs* real_vfs() {
    static sqlite3_vfs* v = sqlite3_vfs_find("unix");
    return v;
}

inline bool take_fault() {
    auto& p = fault_plan();
    int r = p.remaining.load();
    while (true) {
        if (r == 0) return false;
        if (r < 0) break;
        if (p.remaining.compare_exchange_weak(r, r - 1)) break;
    }
    p.injected.fetch_add(1);
    return true;
}

inline File* F(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

inline int x_close(sqlite3_file* f) {
    int rc = F(f)->real->pMethods ? F(f)->real->pMethods->xClose(F(f)->real) : SQLITE_OK;
    sqlite3_free(F(f)->real);
    return rc;
}
inline int x_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
    int e = fault_plan().read_error.load();
    if (F(f)->main_db && e != 0 && take_fault()) return e;
    return F(f)->real->pMethods->xRead(F(f)->real, buf, amt, off);
}
inline int x_write(sqlite3_file* f, const void* b, int amt, sqlite3_int64 off) {
    return F(f)->real->pMethods->xWrite(F(f)->real, b, amt, off);
}
inline int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return F(f)->real->pMethods->xTruncate(F(f)->real, size); }
inline int x_sync(sqlite3_file* f, int flags) { return F(f)->real->pMethods->xSync(F(f)->real, flags); }
inline int x_size(sqlite3_file* f, sqlite3_int64* s) { return F(f)->real->pMethods->xFileSize(F(f)->real, s); }
inline int x_lock(sqlite3_file* f, int l) { return F(f)->real->pMethods->xLock(F(f)->real, l); }
inline int x_unlock(sqlite3_file* f, int l) { return F(f)->real->pMethods->xUnlock(F(f)->real, l); }
inline int x_check(sqlite3_file* f, int* o) { return F(f)->real->pMethods->xCheckReservedLock(F(f)->real, o); }
inline int x_ctrl(sqlite3_file* f, int op, void* a) { return F(f)->real->pMethods->xFileControl(F(f)->real, op, a); }
inline int x_sector(sqlite3_file* f) { return F(f)->real->pMethods->xSectorSize(F(f)->real); }
inline int x_dev(sqlite3_file* f) { return F(f)->real->pMethods->xDeviceCharacteristics(F(f)->real); }
inline int x_shmmap(sqlite3_file* f, int pg, int sz, int ext, void volatile** pp) {
    return F(f)->real->pMethods->xShmMap(F(f)->real, pg, sz, ext, pp);
}
inline int x_shmlock(sqlite3_file* f, int off, int n, int fl) {
    return F(f)->real->pMethods->xShmLock(F(f)->real, off, n, fl);
}
inline void x_shmbarrier(sqlite3_file* f) { F(f)->real->pMethods->xShmBarrier(F(f)->real); }
inline int x_shmunmap(sqlite3_file* f, int del) { return F(f)->real->pMethods->xShmUnmap(F(f)->real, del); }
inline int x_fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** pp) {
    *pp = nullptr;  // no memory-mapped reads, so every read goes through x_read
    (void)f, (void)off, (void)amt;
    return SQLITE_OK;
}
inline int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    (void)f, (void)off, (void)p;
    return SQLITE_OK;
}

inline const sqlite3_io_methods* methods() {
    static const sqlite3_io_methods m = {3,        x_close,  x_read,   x_write,      x_truncate, x_sync,
                                         x_size,   x_lock,   x_unlock, x_check,      x_ctrl,     x_sector,
                                         x_dev,    x_shmmap, x_shmlock, x_shmbarrier, x_shmunmap, x_fetch,
                                         x_unfetch};
    return &m;
}

inline int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    File* file = F(f);
    file->base.pMethods = nullptr;
    bool main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    int e = fault_plan().open_error.load();
    if (main_db && e != 0 && take_fault()) return e;
    file->real = static_cast<sqlite3_file*>(sqlite3_malloc(real_vfs()->szOsFile));
    std::memset(file->real, 0, real_vfs()->szOsFile);
    int rc = real_vfs()->xOpen(real_vfs(), name, file->real, flags, out);
    if (rc != SQLITE_OK) {
        sqlite3_free(file->real);
        return rc;
    }
    file->main_db = main_db;
    file->base.pMethods = methods();
    return SQLITE_OK;
}

}  // namespace fault_vfs_detail

// Registers the fault VFS as the process default (once).
inline void install_fault_vfs() {
    static bool done = [] {
        using namespace fault_vfs_detail;
        static sqlite3_vfs v = *real_vfs();
        v.zName = "tw-fault";
        v.szOsFile = sizeof(File);
        v.xOpen = x_open;
        v.pNext = nullptr;
        sqlite3_vfs_register(&v, 1);
        return true;
    }();
    (void)done;
}

inline void clear_faults() {
    auto& p = fault_plan();
    p.open_error = 0;
    p.read_error = 0;
    p.remaining = 0;
    p.injected = 0;
}

}  // namespace tarnwick::db::testing
