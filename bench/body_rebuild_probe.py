#!/usr/bin/env python3
# What a first body sweep would write if it built the swept store as a new
# file with the log off instead of rewriting the rows in place: the new file
# made from the store as it was before its first start, every table and the
# full-text index's own tables copied row for row (rowids kept), each
# snapshot's body and body_v taken from a copy the daemon has swept; then
# compared with that copy table by table (the tables the daemon's start
# wrote besides the sweep are listed as different), and checked.
#
#   bench/body_rebuild_probe.py <unswept.db> <swept.db> <new.db>
#
# This is a measurement, not a way to sweep a store: it leaves out what the
# daemon would need around it (writes made meanwhile, the swap).
import hashlib
import os
import sqlite3
import sys
import time


def io():
    d = {}
    for line in open('/proc/self/io'):
        k, v = line.split(':')
        d[k] = int(v)
    return d


def digest(path):
    c = sqlite3.connect(path)
    out = {}
    for (n,) in c.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name").fetchall():
        try:
            rows = c.execute('SELECT rowid, * FROM "%s" ORDER BY 1' % n).fetchall()
        except sqlite3.OperationalError:
            rows = c.execute('SELECT * FROM "%s" ORDER BY 1, 2' % n).fetchall()
        out[n] = '%s rows=%d' % (hashlib.sha1(repr(rows).encode()).hexdigest()[:12], len(rows))
    out['(schema)'] = hashlib.sha1(repr(c.execute(
        'SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name').fetchall()).encode()).hexdigest()[:12]
    out['(user_version)'] = c.execute('PRAGMA user_version').fetchone()[0]
    out['(journal_mode)'] = c.execute('PRAGMA journal_mode').fetchone()[0]
    out['(integrity_check)'] = c.execute('PRAGMA integrity_check').fetchone()[0]
    c.execute("INSERT INTO snapshots_fts(snapshots_fts) VALUES('integrity-check')")
    c.close()
    return out


def main():
    unswept, swept, out = sys.argv[1], sys.argv[2], sys.argv[3]
    for f in [out, out + '-journal', out + '-wal', out + '-shm']:
        if os.path.exists(f):
            os.remove(f)
    o = sqlite3.connect(unswept)
    objs = o.execute('SELECT type, name, tbl_name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid').fetchall()
    settings = {p: o.execute('PRAGMA %s' % p).fetchone()[0] for p in ['user_version', 'application_id', 'auto_vacuum']}
    o.close()
    a = io()
    t = time.time()
    c = sqlite3.connect(out, isolation_level=None)
    for p in ['PRAGMA journal_mode=OFF', 'PRAGMA synchronous=OFF', 'PRAGMA temp_store=MEMORY', 'PRAGMA cache_size=-65536'] + \
            ['PRAGMA %s=%d' % kv for kv in settings.items()]:
        c.execute(p).fetchall()
    c.execute('ATTACH ? AS o', (unswept,))
    c.execute('ATTACH ? AS s', (swept,))
    c.execute('BEGIN')
    virtual = [n for ty, n, _, sql in objs if ty == 'table' and sql.upper().startswith('CREATE VIRTUAL')]

    def shadow(n):
        return any(n.startswith(v + '_') for v in virtual)

    plain = []
    for ty, n, _, sql in objs:
        if ty == 'table' and not shadow(n) and not n.startswith('sqlite_'):
            c.execute(sql)
            if n not in virtual:
                plain.append(n)
    rowless = {n for ty, n, _, sql in objs if ty == 'table' and 'WITHOUT ROWID' in sql.upper()}
    for n in plain + [n for ty, n, _, sql in objs if ty == 'table' and shadow(n)]:
        cols = [r[1] for r in c.execute('PRAGMA o.table_info("%s")' % n)]
        q = ','.join('"%s"' % x for x in cols)
        c.execute('DELETE FROM main."%s"' % n)
        if n == 'snapshots':
            sel = ','.join('b.body' if x == 'body' else 'b.body_v' if x == 'body_v' else 'x."%s"' % x for x in cols)
            c.execute('INSERT INTO main.snapshots(rowid,%s) SELECT x.rowid,%s FROM o.snapshots x '
                      'JOIN s.snapshots b ON b.rowid = x.rowid ORDER BY x.rowid' % (q, sel))
        elif n in rowless:
            c.execute('INSERT INTO main."%s"(%s) SELECT %s FROM o."%s"' % (n, q, q, n))
        else:
            c.execute('INSERT INTO main."%s"(rowid,%s) SELECT rowid,%s FROM o."%s" ORDER BY rowid' % (n, q, q, n))
    if c.execute("SELECT 1 FROM o.sqlite_master WHERE name='sqlite_sequence'").fetchone():
        c.execute('DELETE FROM main.sqlite_sequence')
        c.execute('INSERT INTO main.sqlite_sequence SELECT * FROM o.sqlite_sequence')
    for ty, n, _, sql in objs:
        if ty in ('index', 'view', 'trigger'):
            c.execute(sql)
    c.execute('COMMIT')
    c.execute('PRAGMA journal_mode=WAL').fetchall()
    c.close()
    b = io()
    size = os.path.getsize(unswept)
    w = b['wchar'] - a['wchar']
    print('load %s' % open('/proc/loadavg').read().split(' ')[:3])
    print('new file: %.1f s, write calls %.0f MB = %.2fx the store, storage count %.0f MB, file %.0f MB' %
          (time.time() - t, w / 1e6, w / size, (b['write_bytes'] - a['write_bytes']) / 1e6, os.path.getsize(out) / 1e6))
    x, y = digest(swept), digest(out)
    for k in sorted(set(x) | set(y)):
        print('%-10s %-28s %s' % ('same' if x.get(k) == y.get(k) else 'DIFFERENT', k, y.get(k) if x.get(k) == y.get(k)
                                  else '%s (swept) / %s (new)' % (x.get(k), y.get(k))))


main()
