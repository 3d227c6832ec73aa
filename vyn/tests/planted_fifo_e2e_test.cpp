// FIFOs planted in the home at names vyn reads or writes, through the built
// binary: no command waits on one (each run is bounded far below what a user
// would wait), every refusal names the file, and a daemon that meets one
// either serves without that file or does not start, and leaves nothing
// behind either way.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_run.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using namespace std::chrono_literals;

struct Bounded {
    bool ended = false;
    int exit_code = -1;
    std::string out, err;
};

// Runs the binary and gives it `bound` to end; past it the run is killed and
// counted as hung.
Bounded run_bounded(const test::BinaryHome& h, const std::vector<std::string>& args,
                    std::chrono::milliseconds bound) {
    const fs::path out = h.file("bounded.out"), err = h.file("bounded.err"), in = h.file("bounded.in");
    testing::write_text(in, "hello\n");
    const pid_t pid = test::spawn_vyn(args, out, err, in);
    Bounded run;
    if (pid <= 0) return run;
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd p{handle, POLLIN, 0};
    run.ended = handle >= 0 && ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
    if (handle >= 0) ::close(handle);
    if (!run.ended) ::kill(pid, SIGKILL);
    run.exit_code = test::wait_vyn(pid);
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
}

// Whether one line of `text` names the file and says it is a FIFO.
bool names_fifo(const std::string& text, const fs::path& fifo) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line(text.data() + start, end - start);
        if (line.find(fifo.string()) != std::string_view::npos &&
            line.find("not a regular file (a FIFO)") != std::string_view::npos)
            return true;
        start = end + 1;
    }
    return false;
}

void plant_fifo(const fs::path& at) {
    fs::create_directories(at.parent_path());
    std::error_code ec;
    fs::remove(at, ec);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
}

// A command reading from the home must end at once whatever file is a FIFO,
// and say which file it could not use (a row that shows the file's own entry
// as damaged says so there instead).
TEST(PlantedFifo, NoReadingCommandWaitsOnAFifoAndEachRefusalNamesTheFile) {
    struct Row {
        std::string file;
        std::vector<std::string> args;
        bool named = true;
    };
    const std::vector<Row> rows = {
        {"adapters/tool/record.toml", {"adapter", "list"}},
        {"daemon.json", {"node", "status"}},
        {"daemon.json", {"subnet", "status"}},
        {"identity/subnet.json", {"subnet", "status"}},
        {"identity/subnet.json", {"node", "status"}},
        {"identity/node.key", {"node", "status"}},
        {"identity/trust/access.json", {"node", "status"}},
        {"identity/registry/lab.json", {"subnet", "status"}},
        {"qavery/bob/info.json", {"endpoint", "list"}},
        {"identity/trust/access.json", {"send", "ghost"}},
        {"identity/node.key", {"send", "ghost"}},
        {"identity/notifs.db", {"notif", "list"}},
        {"serve/registry.lock", {"serve", "list"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file + " × vyn " + row.args.front() + " " + row.args.at(1));
        test::BinaryHome h;
        const fs::path fifo = h.home() / row.file;
        plant_fifo(fifo);
        auto run = run_bounded(h, row.args, 3s);
        EXPECT_TRUE(run.ended) << "hung on " << fifo << "\nout: " << run.out << "\nerr: " << run.err;
        if (!run.ended) continue;
        if (row.named) {
            EXPECT_TRUE(names_fifo(run.err, fifo)) << "out: " << run.out << "\nerr: " << run.err;
        }
        EXPECT_TRUE(fs::is_fifo(fifo)) << "the FIFO was replaced";
        if (daemon::daemon_instance_guard_held(h.home())) (void)run_bounded(h, {"node", "stop"}, 8s);
    }
}

// The listener registry is SQLite's, which opens blocking: a send to an
// endpoint that has a record looks it up there, and must neither wait on a
// FIFO there nor say only that nobody listens. The message is queued.
TEST(PlantedFifo, AFifoAtTheListenerRegistryIsNamedAndTheSendIsQueued) {
    test::BinaryHome h;
    const fs::path dir = store::endpoint_root_dir_in(h.home()) / "bob";
    fs::create_directories(dir);
    auto record = store::info_json_new("bob", "2026-12-18T10:00:00Z", ::getpid(), "s-bob", "live_agent");
    record.status = "online";
    ASSERT_TRUE(store::info_write_locked(dir, record));
    const fs::path fifo = store::endpoint_root_dir_in(h.home()) / ".registry";
    plant_fifo(fifo);
    auto run = run_bounded(h, {"send", "bob"}, 5s);
    EXPECT_TRUE(run.ended) << "send hung on " << fifo << "\nerr: " << run.err;
    EXPECT_TRUE(names_fifo(run.err, fifo)) << run.err;
    EXPECT_NE((run.out + run.err).find("QUEUED:bob"), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(fs::is_fifo(fifo));
    if (daemon::daemon_instance_guard_held(h.home())) (void)run_bounded(h, {"node", "stop"}, 8s);
}

// A daemon that meets a FIFO at a file of its own neither hangs its start nor
// stays behind: the start ends within its bound, and whatever it started, the
// stop that follows leaves no process holding the home.
TEST(PlantedFifo, ADaemonStartNeverWaitsOnAFifoNorLeavesADaemonBehind) {
    const std::vector<std::string> files = {
        "daemon-effects.log", "logs/daemon.stderr.log", "identity/epoch",       "net-port",
        "serve/registry",     "daemon.json",            "identity/node.key",    "identity/subnet.json",
        "daemon.lock",
    };
    // Without these a daemon cannot serve: the start fails, naming the file.
    const std::vector<std::string> refused = {"daemon-effects.log", "daemon.lock"};
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        test::BinaryHome h;
        const fs::path fifo = h.home() / file;
        plant_fifo(fifo);
        auto start = run_bounded(h, {"node", "start"}, 8s);
        EXPECT_TRUE(start.ended) << "node start hung on " << fifo << "\nerr: " << start.err;
        if (std::ranges::find(refused, file) != refused.end()) {
            EXPECT_EQ(start.exit_code, 1) << "a daemon that cannot serve was reported started\n" << start.err;
            EXPECT_TRUE(start.err.starts_with("DAEMON_START_FAIL: " + fifo.string() + ": not a regular file (a FIFO)"))
                << start.err;
        }
        auto stop = run_bounded(h, {"node", "stop"}, 8s);
        EXPECT_TRUE(stop.ended) << "node stop hung\nerr: " << stop.err;
        EXPECT_FALSE(daemon::daemon_instance_guard_held(h.home())) << "a daemon stayed behind\n" << stop.err;
        // What could not be used is named where the user looks: the command's
        // own output or the daemon's log (when the log is not the FIFO itself).
        if (file != "logs/daemon.stderr.log" && file != "net-port" && file != "identity/epoch") {
            const std::string said = start.err + read_file(h.home() / "logs/daemon.stderr.log");
            EXPECT_TRUE(names_fifo(said, fifo)) << said;
        }
    }
}

}  // namespace
}  // namespace vyn
