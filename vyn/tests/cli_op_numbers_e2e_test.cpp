// The command line's op numbers across a daemon of the built binary: senders
// that get their number with the daemon's answer race senders that draw from
// `cli-ops.json` themselves, the daemon is killed in the middle of its blocks,
// senders go on without it, and a daemon started afresh deals on. No number
// may be handed out twice: receivers drop a repeated op id as a duplicate.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "two_daemons.hpp"
#include "vyn/cli/wansend/wan_send.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/store/msgid.hpp"

namespace vyn::cli_op_numbers_e2e_test {
namespace {

using namespace std::chrono_literals;

struct Numbers {
    std::mutex mu;
    std::vector<std::uint64_t> all;
    std::size_t dealt = 0;  // how many of them the daemon dealt

    // `askers` threads take numbers as a cross-node send does (the daemon's,
    // else the file's), `drawers` draw from the file as a send that found no
    // daemon does, `each` numbers a thread.
    void race(const std::filesystem::path& home, int askers, int drawers, int each) {
        std::vector<std::thread> threads;
        for (int t = 0; t < askers + drawers; ++t)
            threads.emplace_back([&, asks = t < askers] {
                for (int i = 0; i < each; ++i) {
                    std::optional<std::uint64_t> from_daemon;
                    if (asks)
                        if (auto pong = daemon::daemon_probe_cli_op_in(home)) from_daemon = pong->cli_op;
                    auto drawn = from_daemon ? std::expected<cli::wansend::CliOpDraw, std::string>(
                                                   cli::wansend::cli_op_dealt(home, *from_daemon))
                                             : cli::wansend::cli_op_draw(home);
                    std::lock_guard lock(mu);
                    ASSERT_TRUE(drawn) << drawn.error();
                    all.push_back(drawn->n);
                    if (from_daemon) ++dealt;
                }
            });
        for (auto& t : threads)
            t.join();
    }
};

TEST(CliOpNumbers, SendersWithAndWithoutADaemonAndADaemonKilledMidBlockNeverShareANumber) {
    test::BinaryHome h;
    Numbers numbers;
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(h));
    numbers.race(h.home(), 4, 2, 30);
    const std::size_t first_life = numbers.dealt;
    EXPECT_GT(first_life, 100u) << "the daemon dealt the asks";

    // Killed with numbers of its block still in hand: nothing of it is written
    // at the end, so only what it wrote before dealing protects the next life.
    auto pid = h.daemon_pid();
    ASSERT_TRUE(pid);
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    ASSERT_TRUE(test_support::eventually([&] { return !sys::pid_alive(*pid); }, 10s));
    numbers.race(h.home(), 2, 2, 10);
    EXPECT_EQ(numbers.dealt, first_life) << "a dead daemon dealt nothing";

    ASSERT_NO_FATAL_FAILURE(test::start_daemon(h));
    numbers.race(h.home(), 4, 2, 30);
    EXPECT_GT(numbers.dealt, first_life + 100u) << "the daemon started afresh dealt the asks";
    test::stop_daemon(h);

    auto& all = numbers.all;
    ASSERT_EQ(all.size(), std::size_t{6 * 30 + 4 * 10 + 6 * 30});
    std::sort(all.begin(), all.end());
    const auto repeat = std::adjacent_find(all.begin(), all.end());
    EXPECT_TRUE(repeat == all.end()) << "op number " << *repeat << " handed out twice";
    EXPECT_GE(std::stoull(test_support::read_file(store::cli_ops_path_in(h.home()))), all.back())
        << "the file stands past every number handed out";
}

// What the daemon's descriptors name that ends with `suffix`.
std::vector<std::string> open_files_ending(std::uint64_t pid, std::string_view suffix) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
        auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.ends_with(suffix)) found.push_back(target);
    }
    return found;
}

// Each sender's short ID opens the message index: the daemon holds it open,
// so that the next opener finds its shared index ready instead of rebuilding
// it from the log. It makes no index of its own, takes up one made after its
// start at the next ask (once its maker has switched it to the log), and lets
// go of one replaced for the new one.
TEST(CliOpNumbers, TheDaemonHoldsTheMessageIndexOnceItIsThere) {
    test::BinaryHome h;
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(h));
    auto pid = h.daemon_pid();
    ASSERT_TRUE(pid);
    const auto index = store::msgid_index_path(h.home());
    ASSERT_TRUE(daemon::daemon_probe_cli_op_in(h.home()));
    EXPECT_FALSE(std::filesystem::exists(index)) << "the daemon made no index";
    EXPECT_TRUE(open_files_ending(*pid, "index.db").empty());

    // A FIFO planted where the index goes is not opened: the ask is answered
    // at once, and nothing is held.
    std::filesystem::create_directories(index.parent_path());
    ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
    ASSERT_TRUE(daemon::daemon_probe_cli_op_in(h.home(), 3s)) << "the ask waited on the FIFO";
    EXPECT_TRUE(open_files_ending(*pid, "index.db").empty());
    std::filesystem::remove(index);

    // A file not switched to the log yet (its maker is still at it) is not
    // taken for the index: the daemon takes it up at a later ask.
    {
        auto early = store::Database::open(index);
        ASSERT_TRUE(early && early->exec("CREATE TABLE early (x)"));
    }
    ASSERT_TRUE(daemon::daemon_probe_cli_op_in(h.home()));
    EXPECT_TRUE(open_files_ending(*pid, "index.db").empty());

    const auto assign = [&](const char* body) {
        auto id = store::msgid_assign(h.home(), "bob", "alice", body, 1, std::nullopt);
        ASSERT_TRUE(id) << id.error().text();
    };
    ASSERT_NO_FATAL_FAILURE(assign("one"));
    ASSERT_TRUE(daemon::daemon_probe_cli_op_in(h.home()));
    EXPECT_EQ(open_files_ending(*pid, "index.db"), std::vector<std::string>{index.string()});
    EXPECT_EQ(open_files_ending(*pid, "index.db-shm").size(), 1u) << "the shared index is mapped";

    std::filesystem::remove(index);
    std::filesystem::remove(index.string() + "-wal");
    std::filesystem::remove(index.string() + "-shm");
    ASSERT_NO_FATAL_FAILURE(assign("two"));
    ASSERT_TRUE(daemon::daemon_probe_cli_op_in(h.home()));
    EXPECT_EQ(open_files_ending(*pid, "index.db"), std::vector<std::string>{index.string()})
        << "the replaced index is let go";
    test::stop_daemon(h);
}

}  // namespace
}  // namespace vyn::cli_op_numbers_e2e_test
