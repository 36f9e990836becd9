// Runs the built daemon as a child process in a temporary home folder, for
// end-to-end tests of the daemon itself and of the programs that talk to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace tarnwick::testing {

// Whole file as bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

// A temporary home folder and where the daemon keeps its files below it.
struct DaemonHome {
    TempDir tmp;
    std::filesystem::path data() const { return tmp.path() / ".tarnwick"; }
    std::filesystem::path app() const { return tmp.path() / ".local" / "share" / "tarnwick"; }
    std::filesystem::path boot_log() const { return app() / "boot.log"; }
    std::filesystem::path database() const { return app() / "tarnwick.db"; }
    // The port in `effective-port` once the file is complete.
    std::optional<std::uint16_t> port() const;
    // The API token in `api-token`, without a line end; empty when absent.
    std::string token() const;
    // All log files of the application folder, one after another.
    std::string logs() const;
};

// One run of the program at `program` (normally the daemon) with HOME at
// `home`, in test mode, with `env` added to a minimal environment. Standard
// output and error go to files in `home`. The destructor kills a run that is
// still going.
class DaemonProcess {
public:
    // With `input_pipe` the run's standard input is a pipe this object holds
    // open until `close_input` (as the desktop program holds its daemon's);
    // otherwise it reads /dev/null.
    DaemonProcess(const std::filesystem::path& program, const std::filesystem::path& home,
                  std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
                  bool input_pipe = false);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Exit status (128 + signal for a signal), waiting up to the patience;
    // nothing when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds patience = kDaemonPatience);
    bool running();
    void signal(int sig);
    void close_input();
    pid_t pid() const { return pid_; }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    std::string program_name_;
    int input_ = -1;
    std::optional<int> status_;
};

struct HttpReply {
    int status = 0;
    std::string body;
};
// The test-control listener of a desktop program a test starts, on `port`,
// writes its bearer token to `token_file` (the data folder's
// e2e-control-token): from now on a request to that port without a token of
// its own carries the file's, as the harness's requests must.
void use_control_token(std::uint16_t port, std::filesystem::path token_file);

// GET on 127.0.0.1:port with an optional bearer token; the status and body
// of the reply, or nothing when no complete reply came.
std::optional<HttpReply> http_get_reply(std::uint16_t port, const std::string& path, const std::string& token = {});
// POST of a JSON body, likewise.
std::optional<HttpReply> http_post_reply(std::uint16_t port, const std::string& path, const std::string& token,
                                         const std::string& json_body = "{}");
// The GET reply's body alone.
std::optional<std::string> http_get(std::uint16_t port, const std::string& path, const std::string& token = {});
// The body of GET /health as JSON, or nothing.
std::optional<nlohmann::json> health(std::uint16_t port);

// A process's resident memory in MB: all of it, anonymous and file-backed
// (mapped files, the program's own pages), from /proc/<pid>/status; zeros
// when the process is gone.
struct ProcessMemory {
    double rss = 0, anon = 0, file = 0;
};
ProcessMemory process_memory(pid_t pid);

// Waits until the daemon of `home` has written its port and answers /health
// with status "ok"; the port, or nothing when it ended or took too long.
// Whether the desktop program under test (its harness's listener on
// `control_port`) follows the rewrite key: a press before then is not seen.
bool rewrite_key_followed(std::uint16_t control_port);

std::optional<std::uint16_t> wait_until_serving(const DaemonHome& home, DaemonProcess& daemon);

}  // namespace tarnwick::testing
