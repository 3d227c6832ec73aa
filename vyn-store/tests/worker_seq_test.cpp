/*
 * Checks how worker ids are minted from a per-parent counter file under a root directory. Each
 * test mints into a fresh temporary root, then compares the returned ids with what is left on
 * disk. The counter holds the last number issued, and directories named after workers stand in for
 * it when it is missing or unreadable. The last test repeats the minting from several processes at
 * once.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "store_test_support.hpp"
#include "vyn/store/worker_seq.hpp"
#include "vyn/testing/child_output.hpp"

namespace vyn::store {
namespace {

using testing::slurp;
using testing::TempDir;

TEST(WorkerSeq, MintsFromTheCounterFile) {
    TempDir tmp;
    Path root = tmp / "qavery";
    EXPECT_EQ(*mint_worker_id_in(root, "ops"), "ops-w1");
    EXPECT_EQ(slurp(root / "ops/nested/.wseq"), "1");
    EXPECT_EQ(*mint_worker_id_in(root, "ops"), "ops-w2");
    EXPECT_EQ(*mint_worker_id_in(root, "other"), "other-w1") << "parents count apart";

    // Surrounding whitespace and a leading plus are accepted, so "+9" gives 10. The largest 64-bit
    // value stays where it is instead of wrapping to 0.
    struct Case {
        std::string counter;
        std::string expected;
    } cases[] = {
        {" \n41\n ", "ops-w42"},
        {"+9", "ops-w10"},
        {"18446744073709551615", "ops-w18446744073709551615"},
    };
    for (const auto& c : cases) {
        std::ofstream(root / "ops/nested/.wseq") << c.counter;
        EXPECT_EQ(*mint_worker_id_in(root, "ops"), c.expected) << c.counter;
    }
    // Minting leaves no temporary file behind and makes no directory for the worker.
    EXPECT_EQ(testing::names_in(root / "ops/nested"), (std::vector<std::string>{".wseq", ".wseq.lock"}));
}

TEST(WorkerSeq, ADamagedCounterNeverReissuesALivingWorkersNumber) {
    TempDir tmp;
    Path root = tmp / "qavery";
    std::filesystem::create_directories(root / "ops/nested/ops-w7");
    std::filesystem::create_directories(root / "ops/nested/ops-w3");
    // Belongs to another parent, so its 99 must not count: the highest match is 7 and the next id
    // is w8.
    std::filesystem::create_directories(root / "ops/nested/opsx-w99");
    std::ofstream(root / "ops/nested/.wseq") << "garbage";
    EXPECT_EQ(*mint_worker_id_in(root, "ops"), "ops-w8");
    std::filesystem::remove(root / "ops/nested/.wseq");
    EXPECT_EQ(*mint_worker_id_in(root, "ops"), "ops-w8") << "the directory of w8 was never made here";

    // Removing a worker's directory does not lower an intact counter.
    std::filesystem::remove_all(root / "ops/nested/ops-w7");
    // The counter holds 8 from the previous mint; a directory scan would now find only w3 and give
    // w4.
    EXPECT_EQ(*mint_worker_id_in(root, "ops"), "ops-w9");
}

TEST(WorkerSeq, RefusesABadParentBeforeCreatingAnything) {
    TempDir tmp;
    for (std::string bad : {"..", "", "a/b", "x.y"}) {
        auto r = mint_worker_id_in(tmp / "qavery", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().is(std::errc::invalid_argument));
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "qavery"));
}

TEST(WorkerSeq, ConcurrentProcessesGetDistinctConsecutiveIds) {
    TempDir tmp;
    Path root = tmp / "qavery";
    constexpr int procs = 4, each = 15;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    auto children = testing::fork_children(procs, [&](int) {
        // One write of at most 15 lines of 8 bytes stays below PIPE_BUF, so children's lines
        // cannot interleave.
        std::string all;
        for (int i = 0; i < each; ++i) {
            auto id = mint_worker_id_in(root, "ops");
            all += (id ? *id : "ERR") + "\n";
        }
        (void)!::write(out[1], all.data(), all.size());
        return true;
    });
    ::close(out[1]);
    // The read ends only once every write end is closed, the parent's included.
    const std::string text =
        test_support::capture_output({.outputs = {out[0]}, .children = children}).outputs[0];

    std::set<std::string> ids;
    std::size_t lines = 0;
    for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1, ++lines) {
        ids.insert(text.substr(pos, nl - pos));
    }
    // The set hides duplicates, so the line count is checked too.
    EXPECT_EQ(lines, std::size_t{procs * each});
    std::set<std::string> expected;
    for (int i = 1; i <= procs * each; ++i)
        expected.insert("ops-w" + std::to_string(i));
    EXPECT_EQ(ids, expected);
}

}  // namespace
}  // namespace vyn::store
