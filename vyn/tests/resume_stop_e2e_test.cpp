// A stop that meets the daemon's wake of the same endpoint half-way, through
// the built binary on a fresh home and a real daemon whose spawns are held
// for a while (the dev build's stretch seam): the wake has looked at the
// record and is starting the session when `vyn endpoint stop` runs. The stop
// answers STOPPED, and no session the wake started is left after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::test::resume_stop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test_support::eventually;
using test_support::read_file;

const fs::path vyn_bin_dir = fs::path(VYN_BINARY).parent_path();

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(ResumeStop, AStopThatReturnedStoppedIsNeverFollowedByTheWakesSession) {
    BinaryHome h;
    // Each spawn waits this long before its program starts: the wake's spawn
    // is under way for that long, past its looks at the record.
    test_support::ScopedEnv stretch("VYN_SPAWN_STRETCH_MS", "3000");
    h.keep_access_policy();
    ASSERT_EQ(run_vyn({"install", "--dir", vyn_bin_dir.string(), "--no-path"}).exit_code, 0);
    ASSERT_EQ(start_node().exit_code, 0);
    const auto log = [&] { return read_file(h.home() / "logs" / "daemon.stderr.log"); };
    const auto hosted = [&]() -> std::optional<std::uint32_t> {
        auto client = wire::broker_connect(daemon::daemon_socket_name_in(h.home(), daemon::DaemonSocket::Broker),
                                           wire::now_unix_ms());
        if (!client) return std::nullopt;
        auto sessions = wire::broker_sessions(*client);
        if (!sessions) return std::nullopt;
        auto row = std::ranges::find_if(*sessions, [](const auto& s) { return s.endpoint == "r9"; });
        if (row == sessions->end()) return std::nullopt;
        return row->pid.value_or(0);
    };
    ASSERT_EQ(run_vyn({"endpoint", "create", "r9", "--adapter", "bash"}).exit_code, 0);
    ASSERT_EQ(run_vyn({"endpoint", "start", "r9"}).exit_code, 0);
    const fs::path dir = store::endpoint_root_dir_in(h.home()) / "r9";
    // Bound, so its ledger names the session to resume; then stopped, and its
    // rest intent made active again: the next pass of the wake resumes it.
    ASSERT_TRUE(eventually(
        [&] {
            auto record = store::info_read(dir);
            return record && record->status == "online";
        },
        30s))
        << log();
    ASSERT_EQ(run_vyn({"endpoint", "stop", "r9"}).exit_code, 0);
    ASSERT_FALSE(hosted());
    ASSERT_EQ(count_of(log(), "SPAWN_STRETCH_SEAM:r9"), 1u);
    ASSERT_TRUE(store::info_set_rest_state(dir, "active", std::nullopt));
    // The wake's spawn is held: the wake has passed its looks.
    ASSERT_TRUE(eventually([&] { return count_of(log(), "SPAWN_STRETCH_SEAM:r9") == 2; }, 30s)) << log();

    auto stopped = run_vyn({"endpoint", "stop", "r9"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    ASSERT_THAT(stopped.err, HasSubstr("STOPPED:r9"));
    // The wake's spawn has ended (its row went in, or it failed), and no
    // session of it stays.
    ASSERT_TRUE(eventually([&] { return count_of(log(), "SPAWN_PHASE:r9 phase=row_inserted") == 2; }, 15s) ||
                count_of(log(), "SPAWN_PHASE:r9 phase=pty_failed") == 1)
        << log();
    EXPECT_TRUE(eventually([&] { return !hosted(); }, 5s)) << "a session the wake started outlived the stop\n"
                                                            << log();
}

}  // namespace
}  // namespace vyn::test::resume_stop
