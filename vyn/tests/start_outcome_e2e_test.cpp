// Whether a hosted program failed to start, through the built binary on a
// fresh home and a real daemon: a shell that was ready (its prompt shown, a
// message typed into it) and then ended by itself within its first seconds
// ended as programs do, and nothing says it cannot start; one that dies at
// its start is told by `vyn go` with what it printed, as `endpoint start`
// tells it, and the daemon's wake says once that it leaves it as it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "adapter_scripts.hpp"
#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::test::start_outcome {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::eventually;
using test_support::read_file;

const fs::path vyn_bin_dir = fs::path(VYN_BINARY).parent_path();

class OutcomeHome : public BinaryHome {
  public:
    OutcomeHome() {
        keep_access_policy();
        auto installed = run_vyn({"install", "--dir", vyn_bin_dir.string(), "--no-path"});
        EXPECT_EQ(installed.exit_code, 0) << installed.err;
    }
    ~OutcomeHome() { (void)run_vyn({"node", "stop", "--force"}); }
    bool hosts(const std::string& id) const {
        auto client = wire::broker_connect(daemon::daemon_socket_name_in(home(), daemon::DaemonSocket::Broker),
                                           wire::now_unix_ms());
        if (!client) return false;
        auto sessions = wire::broker_sessions(*client);
        if (!sessions) return false;
        return std::ranges::count_if(*sessions, [&](const auto& s) { return s.endpoint == id; }) == 1;
    }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
};

std::optional<sys::Pid> started_pid(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("ENDPOINT_RUN:\\S+ adapter=\\S+ session=\\S+ pid=(\\d+)")))
        return std::nullopt;
    return static_cast<sys::Pid>(std::stoul(m[1]));
}

TEST(StartOutcome, AShellThatEndsOnceItWasReadyDidNotFailToStart) {
    OutcomeHome h;
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "ex4", "--adapter", "bash"}).exit_code, 0);
    auto started = run_vyn({"endpoint", "start", "ex4"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto pid = started_pid(started.err);
    ASSERT_TRUE(pid) << started.err;
    auto sent = run_vyn_with("exit\n", {"send", "ex4"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_TRUE(eventually([&] { return sys::proc_is_gone(*pid) && !h.hosts("ex4"); }, 20s)) << h.log();

    auto record = store::info_read(store::endpoint_root_dir_in(h.home()) / "ex4");
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->host_error) << *record->host_error;
    auto listed = run_vyn({"endpoint", "list"});
    EXPECT_THAT(listed.out + listed.err, Not(HasSubstr("ended at its start")));
    auto again = run_vyn_with("x\n", {"send", "ex4"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_THAT(again.err, Not(HasSubstr("QUEUED_CANNOT_START"))) << again.err;
}

TEST(StartOutcome, GoOnAProgramThatDiesAtItsStartSaysWhyAndTheWakeSaysItOnce) {
    OutcomeHome h;
    const fs::path dead = h.file("bashdies");
    fs::copy(h.home() / "adapters" / "_shipped" / "bash", dead, fs::copy_options::recursive);
    std::string manifest = read_file(dead / "manifest.toml");
    for (const auto& [was, now] :
         {std::pair<std::string, std::string>{"name = \"bash\"", "name = \"bashdies\""},
          {"bash --rcfile {adapter_dir}/session.bashrc -i", "{adapter_dir}/dies"}}) {
        const auto at = manifest.find(was);
        ASSERT_NE(at, std::string::npos) << was;
        manifest.replace(at, was.size(), now);
    }
    std::ofstream(dead / "manifest.toml", std::ios::trunc) << manifest;
    // It lives a moment (go may have attached to it by then), then ends as at its start.
    write_executable(dead / "dies", "#!/bin/sh\necho 'dies: no settings file here'\nsleep 1\nexit 2\n");
    ASSERT_EQ(run_vyn({"adapter", "add", dead.string()}).exit_code, 0);
    ASSERT_EQ(start_node().exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "create", "d2", "--adapter", "bashdies"}).exit_code, 0);
    // Resting, as a live-host pass leaves a created endpoint it finds without
    // a session: go wakes it (its rest intent active from then on), then brings it up.
    ASSERT_TRUE(store::info_set_rest_state(store::endpoint_root_dir_in(h.home()) / "d2", "suspended", std::nullopt));

    // Its input stays open, as a person's terminal does: the end of it would detach.
    const fs::path input = h.file("go.in");
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    // Held open first (read and write, which does not wait for a reader), so
    // the child's open of its end does not wait for a writer.
    const int held_open = ::open(input.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held_open, 0);
    const pid_t going = spawn_vyn({"go", "d2"}, h.file("go.out").string(), h.file("go.err").string(), input.string());
    ASSERT_GT(going, 0);
    test::Run go;
    go.exit_code = wait_vyn(going);
    ::close(held_open);
    go.out = read_file(h.file("go.out"));
    go.err = read_file(h.file("go.err"));
    // A failed start, said with what the program printed: by the start when
    // it ended before the attach began, else by the attach, before the end's
    // own line, which stays last.
    EXPECT_EQ(go.exit_code, 1) << go.err;
    const std::string said = go.out + go.err;
    EXPECT_THAT(said, HasSubstr("ENDPOINT_RUN_EXITED:d2: the hosted program ended at its start with status 2"))
        << said;
    EXPECT_THAT(said, HasSubstr("\n    dies: no settings file here")) << said;
    if (!go.out.empty()) {
        EXPECT_THAT(go.out, ::testing::EndsWith("[session 'd2' ended (2)]\n")) << go.out;
    }

    // Passes of the wake over the endpoint it leaves as it is: its line
    // once. A pass is seen by a second endpoint the wake resumes: stopped,
    // its rest intent made active again, twice after the line; a whole pass
    // went by between the two resumes.
    const std::string skip = "WAKE_RESUME_SKIP:d2: rest intent Active but no prior session to resume";
    ASSERT_TRUE(eventually([&] { return h.log().find(skip) != std::string::npos; }, 20s)) << h.log();
    const auto first = h.log().find(skip);
    ASSERT_EQ(run_vyn({"endpoint", "create", "w1", "--adapter", "bash"}).exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "start", "w1"}).exit_code, 0);
    const fs::path w1 = store::endpoint_root_dir_in(h.home()) / "w1";
    const auto online = [&] {
        auto record = store::info_read(w1);
        return record && record->status == "online";
    };
    // Bound first: its ledger names the session the wake resumes.
    ASSERT_TRUE(eventually(online, 20s)) << h.log();
    const auto wakes = [&] {
        const std::string log = h.log();
        std::size_t n = 0;
        for (auto at = log.find("WAKE_RESUME:w1:", first); at != std::string::npos;
             at = log.find("WAKE_RESUME:w1:", at + 1))
            ++n;
        return n;
    };
    for (std::size_t round = 1; round <= 2; ++round) {
        ASSERT_EQ(run_vyn({"endpoint", "stop", "w1"}).exit_code, 0);
        ASSERT_TRUE(store::info_set_rest_state(w1, "active", std::nullopt));
        ASSERT_TRUE(eventually([&] { return wakes() == round; }, 30s)) << h.log();
        ASSERT_TRUE(eventually(online, 20s)) << h.log();
    }
    const std::string log = h.log();
    EXPECT_EQ(log.find(skip, first + skip.size()), std::string::npos) << log;
}

}  // namespace
}  // namespace vyn::test::start_outcome
