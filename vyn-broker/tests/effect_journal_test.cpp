#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "vyn/broker/effect_journal.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::broker {
namespace {

using testing::read_text;
using testing::ScratchDir;
using testing::write_text;
using namespace std::chrono_literals;

std::unique_ptr<EffectJournal> open_at(const std::filesystem::path& path) {
    auto journal = effect_journal_open(path);
    if (!journal) throw std::runtime_error(journal.error().message());
    return std::move(*journal);
}

TEST(EffectJournal, ReadsTheLinesItWritesAndTheOlderFormsAndSkipsTheRest) {
    struct Case {
        std::string line;
        std::optional<std::pair<bool, EffectKey>> want;
    };
    const std::vector<Case> cases = {
        {"PENDING 0 pump 4711 net-dial", std::pair{false, EffectKey{0, Minter::Pump, 4711}}},
        {"DONE 0 pump 4711", std::pair{true, EffectKey{0, Minter::Pump, 4711}}},
        {"DONE 12 7", std::pair{true, EffectKey{12, Minter::Legacy, 7}}},
        {"  DONE\t3   wake 9  trailing pieces", std::pair{true, EffectKey{3, Minter::Wake, 9}}},
        {"PENDING 1 legacy 2", std::pair{false, EffectKey{1, Minter::Legacy, 2}}},
        {"done 0 cli 1", std::nullopt},
        {"DONE 0 robot 1", std::nullopt},
        {"DONE 0 Cli 1", std::nullopt},
        {"DONE -1 cli 1", std::nullopt},
        {"DONE 0 cli", std::nullopt},
        {"DONE 18446744073709551616 1", std::nullopt},
        {"", std::nullopt},
        {"{\"kind\":\"DONE\"}", std::nullopt},
        {"DONE 0 cli 5 \xff\xfe", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = effect_line_parse(c.line);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
        if (got) {
            EXPECT_EQ(got->first, c.want->first) << c.line;
            EXPECT_EQ(got->second, c.want->second) << c.line;
        }
    }
    EXPECT_EQ(minter_parse_word("shell"), Minter::Shell);
    EXPECT_EQ(minter_parse_word("SHELL"), std::nullopt);
    EXPECT_EQ(effect_kind_word(EffectKind::NetSend), "net-send");
    EXPECT_FALSE(effect_kind_durable(EffectKind::Pty));
    EXPECT_TRUE(effect_kind_durable(EffectKind::Registry));
}

TEST(EffectJournal, DurableEffectsStayAppliedAcrossARestartAndTerminalInputDoesNot) {
    ScratchDir dir;
    auto path = dir / "nested/home/daemon-effects.log";  // missing parents are made
    int runs = 0;
    auto effect = [&]() -> std::expected<void, std::string> {
        ++runs;
        return {};
    };
    const EffectKey dial{0, Minter::Pump, 4711}, input{3, Minter::Rc, 4711};
    {
        auto journal = open_at(path);
        EXPECT_EQ(journal->run_once(dial, EffectKind::NetDial, effect), false);
        EXPECT_EQ(journal->run_once(dial, EffectKind::NetDial, effect), true);
        EXPECT_EQ(journal->run_once(input, EffectKind::Pty, effect), false);
        EXPECT_EQ(journal->run_once(input, EffectKind::Pty, effect), true);
        // One op id under two minters names two operations.
        EXPECT_EQ(journal->run_once({0, Minter::Cli, 4711}, EffectKind::NetDial, effect), false);
        EXPECT_EQ(runs, 3);
    }
    EXPECT_EQ(
        read_text(path),
        "PENDING 0 pump 4711 net-dial\nDONE 0 pump 4711\nPENDING 0 cli 4711 net-dial\nDONE 0 cli 4711\n");
    auto reopened = open_at(path);
    EXPECT_EQ(reopened->run_once(dial, EffectKind::NetDial, effect), true);
    EXPECT_EQ(reopened->run_once(input, EffectKind::Pty, effect), false);  // memory only
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(read_text(path).find("pty"), std::string::npos);
}

TEST(EffectJournal, AFailedEffectStaysPendingAndRunsAgain) {
    ScratchDir dir;
    auto path = dir / "daemon-effects.log";
    auto journal = open_at(path);
    const EffectKey key{0, Minter::Cli, 1};
    auto failed = journal->run_once(key, EffectKind::NetSend, [] {
        return std::expected<void, std::string>(std::unexpected("peer gone"));
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "peer gone");
    EXPECT_TRUE(journal->is_pending(key));
    EXPECT_EQ(journal->run_once(key, EffectKind::NetSend, [] { return std::expected<void, std::string>(); }),
              false);
    EXPECT_EQ(read_text(path), "PENDING 0 cli 1 net-send\nPENDING 0 cli 1 net-send\nDONE 0 cli 1\n");
    EXPECT_FALSE(journal->is_pending(key));
}

TEST(EffectJournal, ARepeatArrivingWhileTheFirstRunsWaitsForItAndNeverRunsTwice) {
    ScratchDir dir;
    auto journal = open_at(dir / "daemon-effects.log");
    const EffectKey key{0, Minter::Pump, 9};
    std::atomic<int> runs{0};
    std::promise<void> started, release;
    auto release_future = release.get_future().share();
    auto first = std::async(std::launch::async, [&] {
        return journal->run_once(key, EffectKind::NetDial, [&]() -> std::expected<void, std::string> {
            ++runs;
            started.set_value();
            release_future.wait();
            return {};
        });
    });
    started.get_future().wait();
    auto repeat = std::async(std::launch::async, [&] {
        return journal->run_once(key, EffectKind::NetDial, [&]() -> std::expected<void, std::string> {
            ++runs;
            return {};
        });
    });
    EXPECT_EQ(repeat.wait_for(100ms), std::future_status::timeout);  // held behind the first
    release.set_value();
    EXPECT_EQ(first.get(), false);
    EXPECT_EQ(repeat.get(), true);
    EXPECT_EQ(runs.load(), 1);

    // When the first run fails, the waiting repeat runs it.
    const EffectKey other{0, Minter::Pump, 10};
    std::promise<void> started2, release2;
    auto release2_future = release2.get_future().share();
    auto failing = std::async(std::launch::async, [&] {
        return journal->run_once(other, EffectKind::NetDial, [&]() -> std::expected<void, std::string> {
            started2.set_value();
            release2_future.wait();
            return std::unexpected("dial refused");
        });
    });
    started2.get_future().wait();
    auto retry = std::async(std::launch::async, [&] {
        return journal->run_once(other, EffectKind::NetDial,
                                 [] { return std::expected<void, std::string>(); });
    });
    release2.set_value();
    EXPECT_FALSE(failing.get().has_value());
    EXPECT_EQ(retry.get(), false);
}

TEST(EffectJournal, DamagedLinesNeverStopTheOpenAndATornTailIsNotRead) {
    ScratchDir dir;
    auto path = dir / "daemon-effects.log";
    // Not UTF-8, not a record, and a last line cut short by a crash mid-write
    // ("DONE 0 pump 4711" cut to "... 47"): none of them counts.
    write_text(path, std::string("PENDING 0 pump 4711 net-dial\n") + "DONE 0 cli 5\xff\xfe\n" +
                         "{\"op\": 1}\n" + "DONE 0 cli 6\n" + "DONE 0 pump 47");
    auto journal = open_at(path);
    EXPECT_FALSE(journal->is_done({0, Minter::Cli, 5}));
    EXPECT_TRUE(journal->is_done({0, Minter::Cli, 6}));
    EXPECT_FALSE(journal->is_done({0, Minter::Pump, 47}));
    EXPECT_TRUE(journal->is_pending({0, Minter::Pump, 4711}));
    // The next line starts on a line of its own and reads back.
    ASSERT_EQ(journal->run_once({0, Minter::Pump, 4711}, EffectKind::NetDial,
                                [] { return std::expected<void, std::string>(); }),
              false);
    journal.reset();
    auto replay = effect_journal_replay(path);
    ASSERT_TRUE(replay.has_value());
    EXPECT_TRUE(replay->done.contains(EffectKey{0, Minter::Pump, 4711}));
    EXPECT_TRUE(replay->pending.empty());
}

TEST(EffectJournal, AnUnreadableFileFailsTheOpen) {
    ScratchDir dir;
    write_text(dir / "blocker", "a file, not a directory");
    auto journal = effect_journal_open(dir / "blocker/daemon-effects.log");
    EXPECT_FALSE(journal.has_value());
    std::filesystem::create_directory(dir / "is-a-dir");
    EXPECT_FALSE(effect_journal_open(dir / "is-a-dir").has_value());
}

TEST(EffectJournal, RetryWithAFreshStampOnceOnAStaleOp) {
    std::uint64_t next = 100;
    auto mint = [&]() -> std::expected<OpStamp, std::string> { return OpStamp{next++, Minter::Wake}; };
    std::vector<std::uint64_t> seen;
    auto stale_once = [&](OpStamp s) -> std::expected<int, std::string> {
        seen.push_back(s.op_id);
        if (seen.size() == 1) return std::unexpected(std::string(net_dial_replay_error));
        return 7;
    };
    EXPECT_EQ(effect_retry_fresh_op<int>(mint, stale_once), 7);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{100, 101}));

    auto always_stale = [&](OpStamp) -> std::expected<int, std::string> {
        return std::unexpected(std::string(stream_open_replay_error));
    };
    EXPECT_EQ(effect_retry_fresh_op<int>(mint, always_stale).error(),
              "the connection to the target was reset during the request; try again");
    auto other = [&](OpStamp) -> std::expected<int, std::string> {
        return std::unexpected(std::string("refused"));
    };
    EXPECT_EQ(effect_retry_fresh_op<int>(mint, other).error(), "refused");
}

}  // namespace
}  // namespace vyn::broker
