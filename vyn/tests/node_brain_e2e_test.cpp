// The daemon's brain child through the built binary: started with the daemon,
// respawned after a crash with the next generation, cycled by `node refresh`,
// gone after `node stop`.
#include <signal.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/unix_socket.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::node_brain_e2e_test {

using namespace std::chrono_literals;
using test::run_vyn;
using test_support::eventually;
using test_support::read_file;
using ::testing::HasSubstr;

struct Ready {
    sys::Pid pid = 0;
    std::uint64_t generation = 0;
};

std::optional<Ready> ready_of(const test::BinaryHome& h) {
    auto doc = nlohmann::json::parse(read_file(h.home() / "brain.ready"), nullptr, false);
    if (!doc.is_object() || !doc.contains("pid") || !doc.contains("generation")) return std::nullopt;
    return Ready{doc["pid"].get<sys::Pid>(), doc["generation"].get<std::uint64_t>()};
}

// Waits for brain.ready of `generation`. The brain hashes the whole binary
// first, and the sanitized test build is some 350 MB: on a loaded machine that
// alone has taken over a minute.
std::optional<Ready> ready_generation(const test::BinaryHome& h, std::uint64_t generation) {
    std::optional<Ready> seen;
    eventually(
        [&] {
            seen = ready_of(h);
            return seen && seen->generation == generation;
        },
        120s);
    if (!seen || seen->generation != generation) return std::nullopt;
    return seen;
}

// The digest of the executable file, read in pieces.
std::string file_sha256(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    proto::Sha256 digest;
    std::string piece(1 << 20, '\0');
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
        digest.update(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    return proto::hex_encode(digest.finish());
}

std::vector<std::string> tail_args(sys::Pid pid) {
    auto args = sys::process_arguments(pid).value_or(std::vector<std::string>{});
    if (args.size() < 6) return args;
    return std::vector<std::string>(args.end() - 6, args.end());
}

std::vector<std::string> brain_args(std::uint64_t generation, std::string_view reason) {
    return {"daemon",           "brain", "--generation", std::to_string(generation), "--start-reason",
            std::string(reason)};
}

TEST(NodeBrain, RespawnedAfterACrashCycledByRefreshAndGoneAfterStop) {
    test::BinaryHome h;
    auto log = [&] { return read_file(h.home() / "logs" / "daemon.stderr.log"); };

    auto idle = run_vyn({"node", "refresh"});
    EXPECT_EQ(idle.exit_code, 1);
    EXPECT_EQ(idle.err, "DAEMON_NOT_RUNNING: nothing to refresh — `vyn node start` brings it up fresh\n");

    ASSERT_EQ(test::start_node().exit_code, 0);
    auto first = ready_generation(h, 0);
    ASSERT_TRUE(first) << log();
    EXPECT_EQ(tail_args(first->pid), brain_args(0, "cold"));
    // The bytes the brain runs, and the generation the supervisor published (the broker recorded it).
    auto doc = nlohmann::json::parse(read_file(h.home() / "brain.ready"));
    EXPECT_EQ(doc.value("exe_hash", ""), file_sha256(VYN_BINARY));
    EXPECT_THAT(log(), HasSubstr("computed=true"));
    EXPECT_THAT(log(), ::testing::Not(HasSubstr("BRAIN_IMAGE_")));

    ASSERT_EQ(::kill(static_cast<pid_t>(first->pid), SIGKILL), 0);
    auto second = ready_generation(h, 1);
    ASSERT_TRUE(second) << log();
    // A brain that ran past the stable run restarts at the first backoff, one
    // killed sooner at the doubled one; on a loaded machine its self-hash alone
    // can outlast the stable run, so either is this crash's answer.
    EXPECT_THAT(log(), ::testing::ContainsRegex("BRAIN_EXIT: brain child exited \\(signal: 9\\) — respawning\n"
                                                "BRAIN_RESTART: supervised respawn in [24]s\n"));
    EXPECT_EQ(tail_args(second->pid), brain_args(1, "crash"));

    auto refresh = run_vyn({"node", "refresh"});
    EXPECT_EQ(refresh.exit_code, 0) << refresh.err;
    EXPECT_EQ(
        refresh.out,
        "Daemon coordinator restarted in place — hosted sessions and connections were not touched. Run `vyn "
        "node status` to confirm.\n");
    auto third = ready_generation(h, 2);
    ASSERT_TRUE(third) << log();
    EXPECT_EQ(tail_args(third->pid), brain_args(2, "update"));
    EXPECT_TRUE(sys::proc_is_gone(second->pid));
    EXPECT_THAT(log(), HasSubstr("BRAIN_RESTART: planned update respawn (generation 2)\n"));

    // A broker that cannot be reached, then one that hangs up on the request:
    // each failure names the step it came from.
    const auto broker = sys::socket_path(daemon::daemon_socket_name_in(h.home(), daemon::DaemonSocket::Broker));
    ASSERT_TRUE(broker);
    const std::filesystem::path aside = broker->string() + ".aside";
    std::filesystem::rename(*broker, aside);
    auto unreachable = run_vyn({"node", "refresh"});
    EXPECT_EQ(unreachable.exit_code, 1);
    EXPECT_THAT(unreachable.err, ::testing::StartsWith("DAEMON_REFRESH_FAIL:broker connect: "));
    {
        auto hangs_up = sys::UnixListener::bind(*broker);
        ASSERT_TRUE(hangs_up);
        std::jthread answer([&] {
            while (auto conn = hangs_up->accept_same_user()) {
                std::array<std::byte, 4096> hello{};
                (void)sys::socket_read(conn->get(), hello);
            }
        });
        auto cut = run_vyn({"node", "refresh"});
        EXPECT_EQ(cut.exit_code, 1);
        EXPECT_THAT(cut.err, ::testing::StartsWith("DAEMON_REFRESH_FAIL:brain-restart trigger: "));
        hangs_up->shutdown();
    }
    std::filesystem::rename(aside, *broker);

    EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return sys::proc_is_gone(third->pid); }, 5s));
}

}  // namespace vyn::node_brain_e2e_test
