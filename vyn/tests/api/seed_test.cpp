// `api seed` over a stand-in daemon: what it hands over and how each failure reads.
#include <gtest/gtest.h>

#include <string>

#include "vyn/cli/api/seed.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli::api::seed_test {

using wire::IoError;

struct Daemon {
    std::expected<void, std::string> ready;
    std::expected<void, IoError> answer;
    int asked = 0;
    // Stays empty until the second call is made, which tells a seed that was not handed over from
    // one that was handed over and then failed.
    std::optional<daemon::Seed> put;
    SeedDeps deps() {
        return SeedDeps{[this] {
                            ++asked;
                            return ready;
                        },
                        [this](const daemon::Seed& seed) {
                            put = seed;
                            return answer;
                        }};
    }
};

TEST(ApiSeed, HandsTheSeedOverAndWordsEachFailure) {
    struct Case {
        const char* what;
        std::string session;
        std::expected<void, std::string> ready;
        std::expected<void, IoError> answer;
        int code;
        std::string line;
        int asked;
    };
    // Expected when the connection ends without an answer; a timeout keeps the error's own text
    // instead.
    const std::string unacked =
        "SEED_FAIL:77: the daemon did not acknowledge the seed (a stale pre-0.9.0 broker cannot read the new "
        "seed format) — run `vyn daemon stop`, then retry (the broker restarts on the next `vyn api` call)\n";
    const Case cases[] = {
        {"stored", "s1", {}, {}, 0, "SEEDED:77\n", 1},
        {"empty session asks no daemon", "", {}, {}, 1, "USAGE: seed requires a non-empty --session-id\n", 0},
        {"no daemon", "s1", std::unexpected("down"), {}, 1, "SEED_FAIL:77: daemon unavailable: down\n", 1},
        {"hung up unanswered", "s1", {}, std::unexpected(IoError::unexpected_eof()), 1, unacked, 1},
        {"timed out", "s1", {}, std::unexpected(IoError::timed_out("slow")), 1, "SEED_FAIL:77: slow\n", 1},
    };
    for (const auto& c : cases) {
        Daemon d{c.ready, c.answer, 0, std::nullopt};
        proto::StringSink err;
        EXPECT_EQ(run_seed(77, c.session, d.deps(), &err), c.code) << c.what;
        EXPECT_EQ(err.str(), c.line) << c.what;
        EXPECT_EQ(d.asked, c.asked) << c.what;
        // The seed goes out after readiness succeeds: "no daemon" asks once yet leaves put empty,
        // while "timed out" fills it although the run fails.
        EXPECT_EQ(d.put.has_value(), c.asked == 1 && c.ready.has_value()) << c.what;
    }
}

TEST(ApiSeed, TheSeedCarriesThePidSessionDirectoryAndTime) {
    Daemon d{{}, {}, 0, std::nullopt};
    proto::StringSink err;
    ASSERT_EQ(run_seed(4242, "sess", d.deps(), &err), 0);
    // Stops the test here, since the lines below dereference put.
    ASSERT_TRUE(d.put);
    EXPECT_EQ(d.put->parent_pid, 4242u);
    EXPECT_EQ(d.put->session_id, "sess");
    ASSERT_TRUE(d.put->cwd);
    EXPECT_EQ(d.put->cwd->find('\\'), std::string::npos);
    EXPECT_FALSE(d.put->created.empty());
    // Checked separately because std::stoll stops at the first non-digit and would accept trailing
    // text.
    EXPECT_EQ(d.put->created.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GT(std::stoll(d.put->created), 1'700'000'000);
}

}  // namespace vyn::cli::api::seed_test
