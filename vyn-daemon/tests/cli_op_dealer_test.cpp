// The daemon's dealer of the command line's op numbers against the file that
// senders without a daemon draw from: what it deals is always on disk first,
// never what anyone else drew, and a dealer that ends mid-block (a daemon
// killed) leaves the next one nothing to repeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "vyn/daemon/cli_op_dealer.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::daemon {
namespace {

using namespace std::chrono_literals;

std::uint64_t on_disk(const std::filesystem::path& path) {
    return std::stoull(test_support::read_file(path));
}

TEST(CliOpDealer, EveryNumberIsOnDiskBeforeItIsDealtAndNoneIsAnotherDraw) {
    test_support::TempDir dir;
    const auto path = dir.path / "identity" / "cli-ops.json";
    CliOpDealer dealer(path, 4);
    auto drawer = store::epoch_open_at(path);
    std::set<std::uint64_t> seen;
    std::uint64_t last = 0;
    for (int i = 0; i < 30; ++i) {
        auto n = dealer.next(2s);
        ASSERT_TRUE(n) << "deal " << i;
        EXPECT_GE(on_disk(path), *n) << "dealt " << *n << " before its block's end was written";
        EXPECT_GT(*n, last) << "one dealer deals in rising order";
        last = *n;
        EXPECT_TRUE(seen.insert(*n).second) << *n << " dealt twice";
        // A sender that found no daemon draws from the file meanwhile.
        if (i % 3 == 0) {
            auto drawn = store::epoch_next(drawer);
            ASSERT_TRUE(drawn);
            EXPECT_TRUE(seen.insert(*drawn).second) << *drawn << " drawn from the file and dealt as well";
        }
    }
}

// Senders that ask the daemon and senders that draw from the file, all at
// once, across three daemon lives that each end in the middle of a block.
TEST(CliOpDealer, RacingSendersAndDealersEndedMidBlockNeverShareANumber) {
    test_support::TempDir dir;
    const auto path = dir.path / "identity" / "cli-ops.json";
    std::mutex mu;
    std::vector<std::uint64_t> all;
    std::size_t dealt = 0;
    for (int life = 0; life < 3; ++life) {
        CliOpDealer dealer(path, 8);
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t)
            senders.emplace_back([&] {
                for (int i = 0; i < 25; ++i) {
                    // One ping's wait; a dealer without a block leaves the
                    // draw to the sender, as the command line does.
                    auto n = dealer.next(2s);
                    auto counter = store::epoch_open_at(path);
                    const std::uint64_t v = n ? *n : store::epoch_next(counter).value_or(0);
                    std::lock_guard lock(mu);
                    all.push_back(v);
                    if (n) ++dealt;
                }
            });
        for (int t = 0; t < 2; ++t)
            senders.emplace_back([&] {
                auto counter = store::epoch_open_at(path);
                for (int i = 0; i < 15; ++i) {
                    auto v = store::epoch_next(counter);
                    ASSERT_TRUE(v);
                    std::lock_guard lock(mu);
                    all.push_back(*v);
                }
            });
        for (auto& s : senders)
            s.join();
        // 100 of 8-number blocks: the last block is left part-dealt.
    }
    EXPECT_GT(dealt, 250u) << "the dealer dealt the bulk of the asks";
    std::sort(all.begin(), all.end());
    const auto repeat = std::adjacent_find(all.begin(), all.end());
    EXPECT_TRUE(repeat == all.end()) << "number " << *repeat << " handed out twice";
    EXPECT_EQ(all.size(), std::size_t{3 * (4 * 25 + 2 * 15)});
    EXPECT_GE(on_disk(path), all.back()) << "the file stands past every number handed out";
}

// A block that cannot be written deals nothing (the sender draws, and fails
// the same way); the next ask tries again, and a disk that came back serves it.
TEST(CliOpDealer, AFailedReservationDealsNothingAndTheNextAskTriesAgain) {
    test_support::TempDir dir;
    std::ofstream(dir.path / "identity") << "not a folder";
    const auto path = dir.path / "identity" / "cli-ops.json";
    ::testing::internal::CaptureStderr();
    CliOpDealer dealer(path, 4);
    EXPECT_FALSE(dealer.next(2s));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("CLI_OP_BLOCK_FAIL: "), std::string::npos);
    std::filesystem::remove(dir.path / "identity");
    EXPECT_EQ(dealer.next(2s), 1u);
    EXPECT_EQ(on_disk(path), 4u);
}

}  // namespace
}  // namespace vyn::daemon
