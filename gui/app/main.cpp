#include <malloc.h>

#include <cstdio>
#include <exception>

#include "base/private_data.h"
#include "gui/app/run.h"
#include "gui/shell/lifecycle.h"

// GnuTLS comes into this process only with libraries the HTTP client library
// links for protocols the program never speaks (RTMP, LDAP); the program's own
// TLS is OpenSSL's. Its loader would still set GnuTLS up at every start (its
// system policy read, its crypto back-ends probed: 1.2 MB of it resident,
// against 0.4 without). This definition, which GnuTLS looks up before that
// set-up, skips it; each of its users in a process sets it up itself before
// its first use (the HTTP library's protocols and GLib's TLS module alike
// call gnutls_global_init). Exported from the program by its link.
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip() { return 1; }

int main(int argc, char** argv) {
    using namespace tarnwick;
    // Two allocator arenas for all of the program's threads, before the first
    // thread starts. By default each of its thirty-odd threads that allocates
    // gets an arena of its own, each keeping its own pages and free blocks,
    // for threads that mostly sleep: about 0.6 MB more at start, which only
    // grows with the spells of work that spread over more of them.
    mallopt(M_ARENA_MAX, 2);
    // Before anything is created: what the program, its web views' processes
    // and the daemon it starts store is for this user alone, and what an
    // earlier run left readable by others in the program's own folder is
    // made so (the daemon does the same for the data folder).
    private_data::restrict_new_files();
    private_data::tighten({gui::lifecycle::app_data_folder()}, {});
    try {
        return gui::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwick: %s\n", e.what());
        return 70;  // EX_SOFTWARE: an internal error
    }
}
