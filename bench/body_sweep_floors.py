#!/usr/bin/env python3
# What the first body sweep of a store costs in writes, and what each way of
# cutting it could reach at best: the sweep's own updates replayed on a copy
# of the store as it was before its first start (the daemon's connection
# settings: WAL, synchronous=FULL, autocheckpoint at 1000 pages), taking
# each row's body and body_v from a copy the daemon has swept.
#
#   bench/body_sweep_floors.py <unswept.db> <swept.db> [variant ...]
#
# Variants: today (500 rows a commit, as the sweep pages), batched (20000
# rows a commit, no checkpoint until the end), version-only (body_v alone),
# body-only (bodies alone, on the rows that get one), secure-fast (today
# with secure_delete=FAST). Printed: the bytes handed to write calls
# (wchar) and the kernel's storage count (write_bytes) against the store.
# The copy is made beside the unswept store and removed at the end.
import os
import shutil
import sqlite3
import sys
import time


def io():
    d = {}
    for line in open('/proc/self/io'):
        k, v = line.split(':')
        d[k] = int(v)
    return d


def main():
    unswept, swept = sys.argv[1], sys.argv[2]
    variants = sys.argv[3:] or ['today', 'batched', 'version-only', 'body-only', 'secure-fast']
    size = os.path.getsize(unswept)
    work = unswept + '.floors'
    both = ("UPDATE snapshots SET body=(SELECT body FROM s.snapshots x WHERE x.rowid=snapshots.rowid), "
            "body_v=(SELECT body_v FROM s.snapshots x WHERE x.rowid=snapshots.rowid) WHERE rowid BETWEEN ?1 AND ?2")
    version = ("UPDATE snapshots SET body_v=(SELECT body_v FROM s.snapshots x WHERE x.rowid=snapshots.rowid) "
               "WHERE rowid BETWEEN ?1 AND ?2")
    body = ("UPDATE snapshots SET body=(SELECT body FROM s.snapshots x WHERE x.rowid=snapshots.rowid) "
            "WHERE rowid BETWEEN ?1 AND ?2 AND rowid IN "
            "(SELECT rowid FROM s.snapshots WHERE body IS NOT NULL AND rowid BETWEEN ?1 AND ?2)")
    table = {
        'today': (both, 500, 1000, 'ON'),
        'batched': (both, 20000, 0, 'ON'),
        'version-only': (version, 500, 1000, 'ON'),
        'body-only': (body, 500, 1000, 'ON'),
        'secure-fast': (both, 500, 1000, 'FAST'),
    }
    print('load %s' % open('/proc/loadavg').read().split(' ')[:3])
    for name in variants:
        sql, batch, autockpt, secure = table[name]
        for f in [work, work + '-wal', work + '-shm']:
            if os.path.exists(f):
                os.remove(f)
        shutil.copy(unswept, work)
        os.sync()
        c = sqlite3.connect(work, isolation_level=None)
        for p in ['PRAGMA journal_mode=WAL', 'PRAGMA synchronous=FULL', 'PRAGMA journal_size_limit=67108864',
                  'PRAGMA mmap_size=268435456', 'PRAGMA cache_size=-65536', 'PRAGMA temp_store=MEMORY',
                  'PRAGMA wal_autocheckpoint=%d' % autockpt, 'PRAGMA secure_delete=%s' % secure]:
            c.execute(p).fetchall()
        c.execute('ATTACH ? AS s', (swept,))
        a = io()
        t = time.time()
        # As the sweep of most of a big store does: the surface index goes
        # first and is built once at the end.
        c.execute('DROP INDEX IF EXISTS idx_snap_body_surface')
        rows = [r[0] for r in c.execute('SELECT rowid FROM snapshots ORDER BY rowid')]
        for i in range(0, len(rows), batch):
            c.execute('BEGIN')
            c.execute(sql, (rows[i], rows[min(i + batch, len(rows)) - 1]))
            c.execute('COMMIT')
        c.execute("CREATE INDEX IF NOT EXISTS idx_snap_body_surface ON snapshots(COALESCE(NULLIF(domain,''), app), body_v)")
        c.execute('PRAGMA wal_checkpoint(TRUNCATE)').fetchall()
        c.close()
        b = io()
        w = b['wchar'] - a['wchar']
        print('%-13s write calls %6.0f MB = %.2fx the store, storage count %6.0f MB, %.1f s, file %.0f MB' %
              (name, w / 1e6, w / size, (b['write_bytes'] - a['write_bytes']) / 1e6, time.time() - t,
               os.path.getsize(work) / 1e6), flush=True)
    for f in [work, work + '-wal', work + '-shm']:
        if os.path.exists(f):
            os.remove(f)


main()
