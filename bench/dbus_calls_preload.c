// Counts the D-Bus method calls a process sends, by interface and member,
// including those on private connections to the programs it reads (the
// accessibility client speaks to each program over its own socket, which no
// bus monitor sees). Loaded into the daemon by hand beside a typing bench:
//   cc -shared -fPIC -O2 -o /tmp/dbus_calls.so bench/dbus_calls_preload.c -ldl
//   LD_PRELOAD=/tmp/dbus_calls.so DBUS_CALLS_FILE=/tmp/calls.txt tarnwick_d ...
// The counts so far are written to DBUS_CALLS_FILE at most once a second
// (on a call), one "count interface.member" line each, so a reader can take
// two snapshots and subtract them. A property read is counted by the
// property it reads.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct DBusConnection DBusConnection;
typedef struct DBusMessage DBusMessage;
typedef struct DBusPendingCall DBusPendingCall;
typedef struct DBusError DBusError;

const char* dbus_message_get_interface(DBusMessage*);
const char* dbus_message_get_member(DBusMessage*);
int dbus_message_get_type(DBusMessage*);
unsigned dbus_message_get_args(DBusMessage*, DBusError*, int, ...);

#define KINDS 256
static struct {
    char name[120];
    unsigned long n;
} kinds[KINDS];
static int used;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static time_t last_dump;

static void dump_locked(void) {
    const char* path = getenv("DBUS_CALLS_FILE");
    if (!path) return;
    char tmp[512];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE* f = fopen(tmp, "w");
    if (!f) return;
    for (int i = 0; i < used; ++i) fprintf(f, "%lu %s\n", kinds[i].n, kinds[i].name);
    fclose(f);
    rename(tmp, path);
}

static void count(DBusMessage* m) {
    if (!m || dbus_message_get_type(m) != 1) return;  // method calls only
    char name[120];
    const char* i = dbus_message_get_interface(m);
    const char* mem = dbus_message_get_member(m);
    snprintf(name, sizeof name, "%s.%s", i ? i : "?", mem ? mem : "?");
    // A property read names the property it reads.
    const char *pi = NULL, *pn = NULL;
    if (mem && strcmp(mem, "Get") == 0 && dbus_message_get_args(m, NULL, 's', &pi, 's', &pn, 0) && pn)
        snprintf(name, sizeof name, "%s.Get %s", i ? i : "?", pn);
    pthread_mutex_lock(&mu);
    int k = 0;
    while (k < used && strcmp(kinds[k].name, name) != 0) ++k;
    if (k == used && used < KINDS) {
        snprintf(kinds[used].name, sizeof kinds[used].name, "%s", name);
        ++used;
    }
    if (k < used) ++kinds[k].n;
    time_t now = time(NULL);
    if (now != last_dump) {
        last_dump = now;
        dump_locked();
    }
    pthread_mutex_unlock(&mu);
}

DBusMessage* dbus_connection_send_with_reply_and_block(DBusConnection* c, DBusMessage* m, int timeout, DBusError* e) {
    static DBusMessage* (*real)(DBusConnection*, DBusMessage*, int, DBusError*);
    if (!real) real = dlsym(RTLD_NEXT, "dbus_connection_send_with_reply_and_block");
    count(m);
    return real(c, m, timeout, e);
}

unsigned dbus_connection_send_with_reply(DBusConnection* c, DBusMessage* m, DBusPendingCall** p, int timeout) {
    static unsigned (*real)(DBusConnection*, DBusMessage*, DBusPendingCall**, int);
    if (!real) real = dlsym(RTLD_NEXT, "dbus_connection_send_with_reply");
    count(m);
    return real(c, m, p, timeout);
}

unsigned dbus_connection_send(DBusConnection* c, DBusMessage* m, unsigned* serial) {
    static unsigned (*real)(DBusConnection*, DBusMessage*, unsigned*);
    if (!real) real = dlsym(RTLD_NEXT, "dbus_connection_send");
    count(m);
    return real(c, m, serial);
}
