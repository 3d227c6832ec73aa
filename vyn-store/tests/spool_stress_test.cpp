// Several processes on one spool at once: what the spool's transactions promise
// must hold across processes, not only threads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store_test_support.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/spool_maintenance.hpp"

namespace vyn::store {
namespace {

using testing::TempDir;

// Forks `fn` as a child process; the child's exit code is what fn returns.
pid_t fork_child(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 1;
        try {
            rc = fn();
        } catch (...) {
        }
        _exit(rc);
    }
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Children start together once the go file exists, to make them overlap.
void wait_for_go(const std::filesystem::path& go) {
    while (!std::filesystem::exists(go))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Producers enqueue in every window while claimers use every claiming reader;
// one claimer gives part of what it took back. Every message that was enqueued
// must be claimed exactly once and none may be left waiting; a failed enqueue
// must leave no row.
TEST(SpoolStress, EveryMessageIsClaimedExactlyOnceAcrossProcesses) {
    TempDir tmp;
    auto dir = tmp / "ep";
    auto go = tmp / "go";
    auto producers_done = tmp / "producers-done";
    constexpr int producers = 3;
    constexpr int per_producer = 120;
    constexpr int claimers = 4;
    ASSERT_TRUE(spool_open(dir).has_value());

    std::vector<pid_t> prod;
    for (int p = 0; p < producers; ++p) {
        prod.push_back(fork_child([&, p] {
            wait_for_go(go);
            std::ofstream ok(tmp / fmt::format("sent-{}", p)), failed(tmp / fmt::format("failed-{}", p));
            static constexpr std::string_view windows[] = {window_default, window_idle_only,
                                                           window_active_only};
            for (int i = 0; i < per_producer; ++i) {
                auto body = fmt::format("p{}-{}", p, i);
                auto w = windows[i % 3];
                auto r = spool_enqueue_with(dir, fmt::format("prod-{}", p), body, w, channel_any, false);
                (r ? ok : failed) << body << '\n' << std::flush;
            }
            return 0;
        }));
    }
    std::vector<pid_t> cons;
    for (int c = 0; c < claimers; ++c) {
        cons.push_back(fork_child([&, c] {
            wait_for_go(go);
            std::ofstream out(tmp / fmt::format("claimed-{}", c));
            auto taker = spool_taker_self(SpoolTakerLeg::HookPoll);
            for (;;) {
                const bool last_round = std::filesystem::exists(producers_done);
                std::vector<std::string> got;
                switch (c) {
                    case 0:
                        if (auto r = spool_drain_all(dir, taker))
                            for (auto& [f, b] : *r)
                                got.push_back(b);
                        break;
                    case 1:
                        if (auto r = spool_claim_window(dir, true, taker))
                            for (auto& [f, b] : *r)
                                got.push_back(b);
                        break;
                    case 2:
                        if (auto r = spool_claim_next(dir); r && *r) got.push_back((*r)->second);
                        break;
                    case 3:
                        // Claims, then gives every second row back, as the parked drain
                        // does after a failed injection.
                        if (auto r = spool_claim_undeferred(dir, taker)) {
                            std::vector<std::int64_t> back;
                            for (std::size_t i = 0; i < r->size(); ++i) {
                                if (i % 2 == 1)
                                    back.push_back((*r)[i].id);
                                else
                                    got.push_back((*r)[i].body);
                            }
                            if (!spool_unclaim(dir, back))
                                for (std::size_t i = 1; i < r->size(); i += 2)
                                    got.push_back((*r)[i].body);
                        }
                        break;
                }
                for (auto& b : got)
                    out << b << '\n';
                out.flush();
                if (last_round) break;
                if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return 0;
        }));
    }
    std::ofstream(go).put('\n');
    for (pid_t pid : prod)
        EXPECT_EQ(wait_child(pid), 0);
    std::ofstream(producers_done).put('\n');
    for (pid_t pid : cons)
        EXPECT_EQ(wait_child(pid), 0);

    // Whatever the claimers' windows left (idle_only rows are only for some of
    // them) is swept by one final reader that sees every window.
    std::vector<std::string> swept;
    while (auto next = spool_claim_next(dir)) {
        if (!*next) break;
        swept.push_back((*next)->second);
    }

    std::multiset<std::string> claimed(swept.begin(), swept.end());
    for (int c = 0; c < claimers; ++c)
        for (auto& b : read_lines(tmp / fmt::format("claimed-{}", c)))
            claimed.insert(b);
    std::set<std::string> sent, failed;
    for (int p = 0; p < producers; ++p) {
        for (auto& b : read_lines(tmp / fmt::format("sent-{}", p)))
            sent.insert(b);
        for (auto& b : read_lines(tmp / fmt::format("failed-{}", p)))
            failed.insert(b);
    }
    EXPECT_EQ(sent.size() + failed.size(), std::size_t{producers * per_producer});
    for (const auto& b : sent)
        EXPECT_EQ(claimed.count(b), 1u) << b;
    for (const auto& b : failed)
        EXPECT_EQ(claimed.count(b), 0u) << "a failed enqueue left its row: " << b;
    EXPECT_EQ(claimed.size(), sent.size());
    EXPECT_EQ(*spool_count_pending(dir), 0u);

    // Every taken row names its taker, except those the final sweep took.
    auto audit = spool_audit(dir);
    ASSERT_TRUE(audit.has_value());
    std::size_t untaken = 0;
    for (const auto& row : *audit) {
        EXPECT_TRUE(row.delivered);
        if (!row.taken_leg) ++untaken;
    }
    EXPECT_GE(untaken, swept.size());
}

// Readers that hold what they claim, as `vyn ready` does, several at once,
// while some of them die between their claim and their write. Each message
// must be written exactly once in the end: a live holder's rows are never
// taken by another, and a dead one's come back to the others.
TEST(SpoolStress, HeldRowsAreExclusiveAndADeadHoldersRowsComeBack) {
    TempDir tmp;
    auto dir = tmp / "ep";
    auto go = tmp / "go";
    constexpr int messages = 300;
    constexpr int readers = 4;
    for (int i = 0; i < messages; ++i)
        ASSERT_TRUE(spool_enqueue(dir, "p", fmt::format("m{}", i)));

    // Each reader generation writes what it claims and settles it; every third
    // claim of a dying reader is its last: it ends without writing or settling.
    auto reader = [&](int r, bool dies) {
        return fork_child([&, r, dies] {
            wait_for_go(go);
            std::ofstream out(tmp / fmt::format("written-{}-{}", r, dies), std::ios::app);
            auto db = spool_open(dir);
            if (!db) return 2;
            const auto taker = spool_taker_holding(SpoolTakerLeg::RelayBacklog);
            for (int pass = 0;; ++pass) {
                auto rows = spool_claim_undeferred(*db, taker);
                if (!rows) continue;
                if (rows->empty()) return 0;
                if (dies && pass % 3 == 2) _exit(0);
                std::vector<std::int64_t> written;
                for (const auto& m : *rows) {
                    out << m.body << '\n';
                    written.push_back(m.id);
                }
                out.flush();
                if (!spool_settle(*db, written)) return 3;
            }
        });
    };
    std::vector<pid_t> kids;
    for (int r = 0; r < readers; ++r)
        kids.push_back(reader(r, r % 2 == 0));
    std::ofstream(go).put('\n');
    for (pid_t pid : kids)
        EXPECT_EQ(wait_child(pid), 0);
    // One more reader after them all: it finds what the dead ones held.
    EXPECT_EQ(wait_child(reader(readers, false)), 0);

    std::multiset<std::string> written;
    for (int r = 0; r <= readers; ++r)
        for (bool dies : {false, true})
            for (auto& b : read_lines(tmp / fmt::format("written-{}-{}", r, dies)))
                written.insert(b);
    for (int i = 0; i < messages; ++i)
        EXPECT_EQ(written.count(fmt::format("m{}", i)), 1u) << i;
    EXPECT_EQ(*spool_count_pending(dir), 0u);
}

// K receivers of one cross-node operation at once: one spools it, the rest see a duplicate.
TEST(SpoolStress, WanOnceAndMarkGiveOneWinnerAmongProcesses) {
    TempDir tmp;
    auto dir = tmp / "ep";
    auto go = tmp / "go";
    ASSERT_TRUE(spool_open(dir).has_value());
    constexpr int receivers = 8;
    std::vector<pid_t> kids;
    for (int k = 0; k < receivers; ++k) {
        kids.push_back(fork_child([&, k] {
            wait_for_go(go);
            // Half use the combined dedup-and-enqueue, half the record that
            // follows a delivery made without the spool, on a second op id.
            if (k % 2 == 0) {
                auto r = spool_enqueue_wan_once(dir, "peer", "once", "op-spool");
                return !r ? 2 : (*r ? 0 : 1);
            }
            auto r = wan_seen_mark(dir, "op-live");
            return !r ? 2 : (*r ? 0 : 1);
        }));
    }
    std::ofstream(go).put('\n');
    std::map<int, int> spool_results, mark_results;
    for (int k = 0; k < receivers; ++k)
        ++(k % 2 == 0 ? spool_results : mark_results)[wait_child(kids[k])];
    EXPECT_EQ(spool_results, (std::map<int, int>{{0, 1}, {1, receivers / 2 - 1}}));
    EXPECT_EQ(mark_results, (std::map<int, int>{{0, 1}, {1, receivers / 2 - 1}}));
    auto audit = spool_audit(dir);
    EXPECT_EQ(audit->size(), 1u);
}

}  // namespace
}  // namespace vyn::store
