// The live-agent host's configuration, asked every pass: daemon.json read
// again once it changed, and not while its stamp stands.
#include "vyn/daemon/brainproc/live_host_wiring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "vyn/daemon/daemon_config.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::daemon {
namespace {

std::int64_t ns_ago(int seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               (std::chrono::system_clock::now() - std::chrono::seconds(seconds)).time_since_epoch())
        .count();
}

// Rewrites the file in place (same inode), to the same length, then dates it `at`.
void write_in_place(const std::filesystem::path& path, std::uint64_t ttl, std::int64_t at) {
    std::ofstream(path, std::ios::in | std::ios::out | std::ios::trunc) << "{\"worker_reap_ttl_secs\": " << ttl << "}";
    ASSERT_TRUE(sys::touch_at(path, at));
}

TEST(LiveHostWiring, TheConfigIsReadAgainOnceDaemonJsonChangedAndNotWhileItStandsSettled) {
    test_support::TempDir tmp;
    const auto path = daemon_config_path_in(tmp.path);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "{\"worker_reap_ttl_secs\": 100}";
    ASSERT_TRUE(sys::touch_at(path, ns_ago(30)));
    const auto env = live_host_env_for_home(tmp.path);
    EXPECT_EQ(env.config().worker_reap_ttl_secs, 100u);

    // Another stamp: read again.
    const auto settled = ns_ago(20);
    write_in_place(path, 200, settled);
    EXPECT_EQ(env.config().worker_reap_ttl_secs, 200u);
    // The same stamp, settled: the file is not read again (the stamp is the
    // cache's only look), so what the pass is given stays.
    write_in_place(path, 300, settled);
    EXPECT_EQ(env.config().worker_reap_ttl_secs, 200u);

    // A stamp within the last second is not trusted: a second write in the
    // same clock tick leaves it as it was, and is read all the same.
    const auto fresh = ns_ago(0);
    write_in_place(path, 400, fresh);
    EXPECT_EQ(env.config().worker_reap_ttl_secs, 400u);
    write_in_place(path, 500, fresh);
    EXPECT_EQ(env.config().worker_reap_ttl_secs, 500u);

    std::filesystem::remove(path);
    EXPECT_EQ(env.config().worker_reap_ttl_secs, daemon_config_default().worker_reap_ttl_secs);
}

}  // namespace
}  // namespace vyn::daemon
