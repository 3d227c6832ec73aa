#include "vyn/broker/session/translation_lane.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "captured_lines.hpp"
#include "lane_fixture.hpp"
#include "vyn/broker/session/pty_input_writer.hpp"
#include "vyn/broker/session/record_writer.hpp"
#include "vyn/broker/session/line_typing.hpp"
#include "vyn/broker/session/session_state.hpp"
#include "vyn/broker/session/settle_probe.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/thread.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/testing/test_seams.hpp"

namespace vyn::broker::lane_test {
namespace {

using lane_fixture::write_translation_fixture;
using testing::ScratchDir;
using vyn::test_support::ScopedEnv;
using namespace std::chrono_literals;

// The session's terminal, as the lane sees it: what reached its input, echoed
// back as its output (a terminal in cooked mode does the same).
struct TerminalState {
    std::mutex mu;
    std::string typed;
    std::shared_ptr<Session> session = session_state_new(7, 4096, "", 24, 80);
};

struct Terminal {
    std::shared_ptr<TerminalState> state = std::make_shared<TerminalState>();
    std::shared_ptr<PtyInputWriter> input = pty_input_writer_new(
        [s = state](std::string_view bytes) -> std::expected<void, std::error_code> {
            {
                std::lock_guard lock(s->mu);
                s->typed += bytes;
            }
            auto locked = session_state_lock(*s->session, stderr_line_sink(), 7);
            session_output_publish(*locked, bytes);
            return {};
        },
        "", [](const std::string&, bool) {},
        // It takes a few bytes at once, as a terminal with little room: a
        // write goes partly on the caller's thread and the rest on the writer's.
        [s = state](std::string_view bytes) -> std::expected<std::size_t, std::error_code> {
            const std::size_t n = std::min<std::size_t>(bytes.size(), 3);
            {
                std::lock_guard lock(s->mu);
                s->typed += bytes.substr(0, n);
            }
            auto locked = session_state_lock(*s->session, stderr_line_sink(), 7);
            session_output_publish(*locked, bytes.substr(0, n));
            return n;
        });

    std::string typed() {
        std::lock_guard lock(state->mu);
        return state->typed;
    }
    // Waits, loosely bounded, until the terminal got `part`.
    bool wait_typed(std::string_view part) {
        for (int i = 0; i < 1000; ++i) {
            if (typed().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

struct Respools {
    std::mutex mu;
    std::vector<std::string> messages;
    std::vector<std::optional<std::string>> faults;
};

// One lane over a fixture translation program, with its lines, respools and
// recorded faults kept for the test.
struct LaneRig {
    ScratchDir dir;
    Terminal terminal;
    std::shared_ptr<testing::CapturedLines> lines = std::make_shared<testing::CapturedLines>();
    std::shared_ptr<Respools> respools = std::make_shared<Respools>();
    std::shared_ptr<std::atomic<std::uint32_t>> respawns = std::make_shared<std::atomic<std::uint32_t>>(2);
    std::shared_ptr<TranslationLane> lane;

    // `throw_on`: a line the sink refuses by throwing, to stand for a fault of the worker itself.
    explicit LaneRig(std::string mode, std::string throw_on = "") {
        auto program = write_translation_fixture(dir.path());
        lane = translation_lane_start({program.string(), std::move(mode), (dir.path() / "cue").string()}, "ep",
                                      terminal.input, respawns, LaneSession{terminal.state->session, 7},
                                      rig_hooks(std::move(throw_on)));
    }
    // Over a program of the test's own.
    explicit LaneRig(const std::vector<std::string>& command) {
        lane = translation_lane_start(command, "ep", terminal.input, respawns,
                                      LaneSession{terminal.state->session, 7}, rig_hooks(""));
    }
    LaneHooks rig_hooks(std::string throw_on) {
        LaneHooks hooks;
        hooks.sink = [keep = testing::CapturedLines::lasting_sink(lines), throw_on](std::string_view line) {
            keep(line);
            if (!throw_on.empty() && line.starts_with(throw_on)) throw std::runtime_error("sink refused");
        };
        hooks.respool = [r = respools](const std::string&, const std::string& message) {
            std::lock_guard lock(r->mu);
            r->messages.push_back(message);
            return std::optional<std::string>();
        };
        hooks.record_fault = [r = respools](const std::string&, std::optional<std::string> reason) {
            std::lock_guard lock(r->mu);
            r->faults.push_back(std::move(reason));
        };
        return hooks;
    }
    std::vector<std::string> respooled() {
        std::lock_guard lock(respools->mu);
        return respools->messages;
    }
    bool wait_faulted() {
        for (int i = 0; i < 1000 && !lane->faulted(); ++i)
            std::this_thread::sleep_for(10ms);
        return lane->faulted();
    }
};

// Quick settle probes: the fixture terminal is silent until typed into.
struct QuickSettle {
    ScopedEnv settle{"VYN_INJECT_SETTLE_MS", "0"};
};

TEST(TranslationLane, TextIsCutIntoChunksWithTheLastOneFlagged) {
    const std::string long_text(600, 'x');
    struct Case {
        std::string_view text;
        std::size_t chunk;
        std::vector<std::pair<std::size_t, std::uint8_t>> pieces;  // size, flag
    };
    const Case cases[] = {
        {long_text, 256, {{256, 0}, {256, 0}, {88, 1}}},
        {std::string_view(long_text).substr(0, 256), 256, {{256, 1}}},
        {std::string_view(long_text).substr(0, 257), 256, {{256, 0}, {1, 1}}},
        {"", 256, {{0, 1}}},
        // A character may be split: the cut knows bytes only.
        {"\xc3\xa9\xc3\xa9", 3, {{3, 0}, {1, 1}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::size_t, std::uint8_t>> got;
        std::string joined;
        for (const auto& piece : text_chunks(c.text, c.chunk)) {
            got.emplace_back(piece.bytes.size(), piece.chunk_flag);
            joined += piece.bytes;
        }
        EXPECT_EQ(got, c.pieces) << c.text.size() << " bytes by " << c.chunk;
        EXPECT_EQ(joined, c.text);
    }
}

TEST(TranslationLane, TypesEachMessageAndResetsTheRespawnCount) {
    QuickSettle quick;
    LaneRig rig("good");
    ASSERT_TRUE(rig.lane);
    ASSERT_TRUE(rig.lane->send("hello world"));
    ASSERT_TRUE(rig.lane->send("second"));
    ASSERT_TRUE(rig.terminal.wait_typed("second"));
    EXPECT_EQ(rig.terminal.typed(), "hello worldsecond");
    EXPECT_EQ(rig.respawns->load(), 0u);
    EXPECT_FALSE(rig.lane->faulted());
    EXPECT_TRUE(rig.respooled().empty());
}

TEST(TranslationLane, CommitMissesKeepEveryUntypedMessageShowTheFaultAndFaultAtTheBudget) {
    QuickSettle quick;
    ScopedEnv deadline{"VYN_INJECT_COMMIT_DEADLINE_MS", "0"};
    ScopedEnv budget{"VYN_INJECT_MISS_STRIKE_BUDGET", "nonsense"};  // the default: 3
    LaneRig rig("good");
    ASSERT_TRUE(rig.lane);
    rig.lane->send("m1");
    rig.lane->send("m1");
    rig.lane->send("m2");
    ASSERT_TRUE(rig.wait_faulted());
    // Nothing of them was typed: each miss keeps its message, the repeat too.
    EXPECT_EQ(rig.respooled(), (std::vector<std::string>{"m1", "m1", "m2"}));
    EXPECT_EQ(rig.lines->count("TRANSLATION_COMMIT_MISS:ep: no {commit} within deadline (strike 1/3)"), 1u);
    EXPECT_EQ(rig.lines->count("TRANSLATION_COMMIT_MISS_AGAIN:ep: envelope missed {commit} again after a "
                               "prior respool (strike 2/3) — kept in the spool"),
              1u);
    EXPECT_EQ(rig.lines->count("TRANSLATION_COMMIT_MISS:ep: no {commit} within deadline (strike 3/3)"), 1u);
    EXPECT_EQ(rig.lines->count("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE for the strike "
                               "budget — terminating binary"),
              1u);
    std::lock_guard lock(rig.respools->mu);
    // A program that answered nothing is on record as broken from its first miss.
    // Each miss after the first says how many tries went unanswered: a
    // sender waits out all of them, not the one deadline.
    EXPECT_EQ(rig.respools->faults,
              (std::vector<std::optional<std::string>>{
                  "it did not answer a message within 0 ms", "it did not answer within 0 ms, 2 tries in a row",
                  "it did not answer within 0 ms, 3 tries in a row",
                  "no {commit} within INJECT_COMMIT_DEADLINE for the strike budget"}));
    // Nothing the program answered was typed.
    EXPECT_EQ(rig.terminal.typed(), "");
    // The worker has ended: the lane takes no more.
    for (int i = 0; i < 100 && rig.lane->send("m3"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(rig.lane->send("m3"));
}

// What a program may type for one message is bounded by the message's size:
// to the last byte of the budget it is typed and delivered; one byte past it
// the line is wiped, the message kept and the lane faulted with the reason.
TEST(TranslationLane, AProgramIsTypedUpToItsMessagesBudgetAndFaultedOneBytePast) {
    QuickSettle quick;
    const std::string message = "m";
    // A text command costs its bytes and one.
    const std::size_t budget =
        message.size() * proto::limits::translation_typed_growth + proto::limits::translation_typed_slack;
    for (const std::size_t text : {budget - 1, budget}) {
        SCOPED_TRACE(text);
        const std::string program = fmt::format(
            "while IFS= read -r line; do case \"$line\" in *'\"type\":\"event\"'*) printf '{{\"text\":\"'; "
            "head -c {} /dev/zero | tr '\\0' a; printf '\"}}\\n{{\"commit\":true}}\\n';; esac; done",
            text);
        LaneRig rig({"sh", "-c", program});
        ASSERT_TRUE(rig.lane);
        auto receipt = std::make_shared<InjectReceipt>(InjectReceipt::Clock::now() + 30s);
        ASSERT_TRUE(rig.lane->send(message, receipt));
        const auto verdict = receipt->wait();
        if (text < budget) {
            EXPECT_TRUE(verdict.landed) << verdict.reason;
            EXPECT_EQ(rig.terminal.typed(), std::string(text, 'a'));
            EXPECT_FALSE(rig.lane->faulted());
            continue;
        }
        EXPECT_FALSE(verdict.landed);
        const std::string why = fmt::format("it typed more than {} bytes for a message of 1 bytes", budget);
        EXPECT_EQ(verdict.reason, why);
        EXPECT_FALSE(verdict.parked) << "nothing of it was typed";
        EXPECT_EQ(rig.terminal.typed(), "");
        ASSERT_TRUE(test_support::eventually([&] { return rig.lane->faulted(); }));
        EXPECT_EQ(rig.lines->count(fmt::format("INJECT_OVERRUN:ep: {} — not delivered", why)), 1u);
        std::lock_guard lock(rig.respools->mu);
        EXPECT_EQ(rig.respools->faults, (std::vector<std::optional<std::string>>{why}));
    }
}

TEST(TranslationLane, KeysLeftFromATimedOutDriveAreNeverTypedIntoTheNext) {
    QuickSettle quick;
    ScopedEnv deadline{"VYN_INJECT_COMMIT_DEADLINE_MS", "150"};
    LaneRig rig("late-first");
    ASSERT_TRUE(rig.lane);
    rig.lane->send("one");
    ASSERT_TRUE(rig.lines->wait_for("TRANSLATION_COMMIT_MISS:ep"));
    // The late answer to "one" arrives while the worker waits for the next message.
    std::this_thread::sleep_for(500ms);
    rig.lane->send("two");
    ASSERT_TRUE(rig.terminal.wait_typed("two"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.terminal.typed(), "two");
    EXPECT_EQ(rig.respooled(), (std::vector<std::string>{"one"}));
    EXPECT_FALSE(rig.lane->faulted());
}

TEST(TranslationLane, ControllerKeystrokesDuringAnInjectionFollowIt) {
    QuickSettle quick;
    LaneRig rig("slow");
    ASSERT_TRUE(rig.lane);
    rig.lane->send("msg");
    ASSERT_TRUE(rig.terminal.wait_typed("msg-A"));
    EXPECT_TRUE(translation_lane_type_or_hold(rig.lane, *rig.terminal.input, "x"));
    EXPECT_TRUE(translation_lane_type_or_hold(rig.lane, *rig.terminal.input, "y"));
    ASSERT_TRUE(rig.terminal.wait_typed("xy"));
    EXPECT_EQ(rig.terminal.typed(), "msg-A-Bxy");
    // Holding ended with the drive: the next keystroke goes straight through.
    EXPECT_TRUE(translation_lane_type_or_hold(rig.lane, *rig.terminal.input, "z"));
    ASSERT_TRUE(rig.terminal.wait_typed("xyz"));
}

TEST(TranslationLane, AProgramThatEndsFaultsTheLaneAndRespoolsItsMessage) {
    QuickSettle quick;
    LaneRig rig("exit");
    ASSERT_TRUE(rig.lane);
    rig.lane->send("lost?");
    ASSERT_TRUE(rig.wait_faulted());
    // The lane is faulted the moment the program ends, which may be before
    // the worker has put its message back; the worker's own fault line comes
    // after the respool.
    EXPECT_TRUE(rig.lines->wait_for("TRANSLATION_FAULT: binary stdout disconnected — terminating binary"));
    EXPECT_EQ(rig.respooled(), (std::vector<std::string>{"lost?"}));
}

// A program that ended by itself is on record with that, and then with what
// a sender made of the faulted lane (here a give-up): the worker that meets
// the failed write afterwards keeps its message but records nothing over it.
TEST(TranslationLane, AFaultOnRecordIsNotNamedOverByTheWriteThatFailsAfterIt) {
    QuickSettle quick;
    // As the daemon does: the write to the ended program fails, no signal ends the test.
    sys::ignore_sigpipe();
    LaneRig rig({"sh", "-c", "exit 1"});
    ASSERT_TRUE(rig.lane);
    ASSERT_TRUE(rig.wait_faulted());
    record_write_settle("ep");
    const std::vector<std::optional<std::string>> ended{"it ended by itself"};
    {
        std::lock_guard lock(rig.respools->mu);
        ASSERT_EQ(rig.respools->faults, ended);
        rig.respools->faults.emplace_back("given up");
    }
    ASSERT_TRUE(rig.lane->send("late"));
    ASSERT_TRUE(rig.lines->wait_for("TRANSLATION_FAULT: "));
    record_write_settle("ep");
    EXPECT_EQ(rig.respooled(), (std::vector<std::string>{"late"}));
    std::lock_guard lock(rig.respools->mu);
    EXPECT_EQ(rig.respools->faults, (std::vector<std::optional<std::string>>{"it ended by itself", "given up"}));
}

TEST(TranslationLane, AWorkerThatFailsRespoolsItsMessageInFlightAndFaults) {
    QuickSettle quick;
    ScopedEnv deadline{"VYN_INJECT_COMMIT_DEADLINE_MS", "0"};
    LaneRig rig("good", "TRANSLATION_COMMIT_MISS:");
    ASSERT_TRUE(rig.lane);
    rig.lane->send("told delivered");
    ASSERT_TRUE(rig.wait_faulted());
    EXPECT_TRUE(rig.lines->wait_for("TRANSLATION_FAULT: inject worker panicked — terminating binary"));
    // Once by the miss itself, once more by the guard: a duplicate rather than a loss.
    EXPECT_EQ(rig.respooled(), (std::vector<std::string>{"told delivered", "told delivered"}));
    std::lock_guard lock(rig.respools->mu);
    // The program that answered nothing was on record first.
    EXPECT_EQ(rig.respools->faults, (std::vector<std::optional<std::string>>{
                                        "it did not answer a message within 0 ms", "inject worker panicked"}));
}

TEST(TranslationLane, ForcedEchoMissesDriveTwiceThenRespoolWithoutStrikes) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_INJECT_FORCE_ECHO_MISS");
    QuickSettle quick;
    ScopedEnv force{"VYN_INJECT_FORCE_ECHO_MISS", ""};
    LaneRig rig("good");
    ASSERT_TRUE(rig.lane);
    for (const char* m : {"a1", "a2", "a3", "a4"})
        rig.lane->send(m);
    ASSERT_TRUE(rig.lines->wait_for("INJECT_HEAD_LOSS_SPOOL:ep"));
    for (int i = 0; i < 1000 && rig.respooled().size() < 4; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.respooled(), (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
    EXPECT_TRUE(rig.terminal.wait_typed("a3a3a4a4"));
    EXPECT_EQ(rig.terminal.typed(), "a1a1a2a2a3a3a4a4");
    EXPECT_EQ(
        rig.lines->count("INJECT_ECHO_MISS:ep: typed head did not echo (attempt 1/2) — re-driving once"), 4u);
    EXPECT_FALSE(rig.lane->faulted());
}

TEST(TranslationLane, EchoCheckPassesOnTheHeadOrOnSilenceAndMissesOnOtherOutput) {
    ScopedEnv window{"VYN_INJECT_ECHO_MS", "0"};
    auto session = session_state_new(3, 64, "", 24, 80);
    const LaneSession lane{session, 3};
    const std::string typed = "0123456789abcdefghijklmnopqrstuvwxyz";
    auto publish = [&](std::string_view bytes) {
        auto locked = session_state_lock(*session, stderr_line_sink(), 3);
        return session_output_publish(*locked, bytes);
    };
    EXPECT_TRUE(echo_check(lane, 0, typed));  // no output at all
    EXPECT_TRUE(echo_check(lane, 0, ""));     // nothing typed
    publish("prompt> ");
    EXPECT_FALSE(echo_check(lane, 0, typed));
    // Only the first 24 bytes need to come back, across output chunks.
    publish("0123456789abc");
    publish("defghijklmn\r\n");
    EXPECT_TRUE(echo_check(lane, 0, typed));
    // Output before the snapshot does not count.
    const auto later = publish("noise");
    EXPECT_FALSE(echo_check(lane, later, typed));
}

// Both waits sleep until the program prints: output that lands while they
// wait ends them then, never only at the end of their (here very long) window.
TEST(TranslationLane, TheSettleAndEchoWaitsEndWhenTheOutputLands) {
    ScopedEnv settle{"VYN_INJECT_SETTLE_MS", "60000"};
    ScopedEnv echo{"VYN_INJECT_ECHO_MS", "60000"};
    auto session = session_state_new(4, 64, "", 24, 80);
    const LaneSession lane{session, 4};
    auto publish_later = [&](std::vector<std::string> chunks) {
        return std::thread([session, chunks = std::move(chunks)] {
            for (const auto& bytes : chunks) {
                std::this_thread::sleep_for(20ms);
                auto locked = session_state_lock(*session, stderr_line_sink(), 4);
                session_output_publish(*locked, bytes);
            }
        });
    };
    std::vector<std::string> lines;
    const LineSink sink = [&](std::string_view line) { lines.emplace_back(line); };

    auto started = std::chrono::steady_clock::now();
    auto printer = publish_later({"$ "});
    EXPECT_TRUE(settle_probe(lane, "ep", sink));
    printer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(lines.empty());

    // The head comes back over several chunks, the first of them unrelated.
    const std::string typed = "echo a line typed into the program";
    const auto snapshot = session->state.next_output_seq;
    started = std::chrono::steady_clock::now();
    printer = publish_later({"\a", typed.substr(0, 10), typed.substr(10) + "\r\n"});
    EXPECT_TRUE(echo_check(lane, snapshot, typed));
    printer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// The threads of this process, but for the writers of the fixture's terminals
// (a terminal off the loop has one of its own).
std::size_t thread_count() {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name != "pty-input") ++n;
    }
    return n;
}

// A lane waiting for messages holds no thread, nor does its program's output:
// sessions cost threads only while a message is typed into them, and the
// thread of one that has landed goes with it.
TEST(TranslationLane, IdleLanesHoldNoThreads) {
    QuickSettle quick;
    LaneRig first("good");  // starts what every lane shares (the terminals' loop)
    ASSERT_TRUE(first.lane);
    const std::size_t before = thread_count();
    std::vector<std::unique_ptr<LaneRig>> rigs;
    for (int i = 0; i < 8; ++i) {
        rigs.push_back(std::make_unique<LaneRig>("good"));
        ASSERT_TRUE(rigs.back()->lane);
    }
    for (auto& rig : rigs)
        ASSERT_TRUE(rig->lane->send("hello"));
    for (auto& rig : rigs)
        ASSERT_TRUE(rig->terminal.wait_typed("hello"));
    // Another test's lane may still be ending; none of these eight holds one.
    std::size_t now = 0;
    for (int i = 0; i < 500 && (now = thread_count()) >= before + 8; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_LT(now, before + 8) << "8 idle lanes, " << before << " threads before them";
}

// One session whose program never answers keeps only its own delivery
// waiting: another session's message is typed while the first still waits
// for its program.
TEST(TranslationLane, ASessionWhoseProgramNeverAnswersDelaysNoOther) {
    QuickSettle quick;
    ScopedEnv deadline{"VYN_INJECT_COMMIT_DEADLINE_MS", "20000"};
    LaneRig stuck("silent");
    LaneRig other("good");
    ASSERT_TRUE(stuck.lane && other.lane);
    ASSERT_TRUE(stuck.lane->send("never"));
    std::this_thread::sleep_for(50ms);  // the stuck one is waiting for its program
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(other.lane->send("prompt"));
    ASSERT_TRUE(other.terminal.wait_typed("prompt"));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    EXPECT_EQ(stuck.terminal.typed(), "");
}

TEST(TranslationLane, AProgramThatCannotStartGivesNoLane) {
    Terminal terminal;
    auto lines = std::make_shared<testing::CapturedLines>();
    auto lane = translation_lane_start({"/nonexistent/translator"}, "ep", terminal.input, nullptr,
                                       LaneSession{terminal.state->session, 7},
                                       lane_hooks_with_sink(testing::CapturedLines::lasting_sink(lines)));
    EXPECT_FALSE(lane);
    EXPECT_EQ(lines->count("TRANSLATION_SPAWN_FAILED:/nonexistent/translator: "), 1u);
}

TEST(InjectedTexts, MatchWholeTextsTypedByTheBrokerWithOrWithoutLeadingBlanks) {
    DeliveryBookkeeping bookkeeping;
    auto evidence = delivery_evidence_new();
    const auto now = std::chrono::steady_clock::now();
    evidence->record("hello ", PtyWrite::MiddleChunk, &bookkeeping);
    EXPECT_FALSE(bookkeeping.texts.matches("hello ", now));  // not whole yet
    evidence->record("\r", PtyWrite::Key, &bookkeeping);     // keys are no text
    evidence->record("world", PtyWrite::LastChunk, &bookkeeping);
    EXPECT_TRUE(bookkeeping.texts.matches("hello world", now));
    EXPECT_TRUE(bookkeeping.texts.matches("  \thello world", now));
    EXPECT_FALSE(bookkeeping.texts.matches("hello world ", now));
    EXPECT_FALSE(bookkeeping.texts.matches("hello", now));
    // Old texts are forgotten, and a full store says so.
    const auto later = std::chrono::steady_clock::now() + InjectedTexts::retention;
    EXPECT_FALSE(bookkeeping.texts.matches("hello world", later));
    for (std::size_t i = 0; i < InjectedTexts::capacity; ++i)
        bookkeeping.texts.remember(std::to_string(i), now);
    EXPECT_TRUE(bookkeeping.texts.full(now));
    EXPECT_FALSE(bookkeeping.texts.full(later));
}

// The worker answers the sender itself only for a message that landed while
// its waiter still waits; a failure leaves the answer to the waiter, and an
// answer that could not go at once is the waiter's to give. A waiter whose
// bound passes while the message is typed hands it over to a spool row: the
// worker's verdict then goes to that row, never to the sender.
TEST(InjectReceipt, TheWorkerAnswersOnlyALandedMessageWhoseWaiterStillWaits) {
    using Kind = InjectReceipt::Settlement::Kind;
    struct Case {
        const char* what;
        bool landed;
        bool answer_goes;
        bool handed_over;
        int answers;
        bool answered;
    };
    const Case cases[] = {
        {"landed, answer sent", true, true, false, 1, true},
        {"landed, socket busy", true, false, false, 1, false},
        {"not landed", false, true, false, 0, false},
        {"handed over, landed", true, true, true, 0, false},
        {"handed over, not landed", false, true, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int answers = 0;
        const auto bound = InjectReceipt::Clock::now() + (c.handed_over ? 0ms : 20s);
        InjectReceipt receipt(bound, [&] {
            ++answers;
            return c.answer_goes;
        });
        ASSERT_TRUE(receipt.start());
        if (c.handed_over) {
            const auto verdict = receipt.wait();
            EXPECT_FALSE(verdict.landed);
            EXPECT_TRUE(verdict.begun);
            ASSERT_TRUE(receipt.hand_over(42));
            const auto settled = receipt.settle(c.landed);
            EXPECT_EQ(settled.kind, Kind::HandedOver);
            EXPECT_EQ(settled.row, 42);
        } else {
            std::thread worker([&] { EXPECT_EQ(receipt.settle(c.landed, c.landed ? "" : "refused").kind, Kind::Waiter); });
            const auto verdict = receipt.wait();
            worker.join();
            EXPECT_EQ(verdict.landed, c.landed);
            EXPECT_EQ(verdict.answered, c.answered);
        }
        EXPECT_EQ(answers, c.answers);
    }
}

// A message its waiter gave up on before the worker reached it is never typed;
// one whose verdict came before the hand-over is not handed over, and the
// waiter then reads the verdict.
TEST(InjectReceipt, AGivenUpMessageIsNeverStartedAndALateHandOverFindsTheVerdict) {
    InjectReceipt queued(InjectReceipt::Clock::now());
    const auto given_up = queued.wait();
    EXPECT_FALSE(given_up.landed);
    EXPECT_FALSE(given_up.begun);
    EXPECT_FALSE(queued.start());

    InjectReceipt typed(InjectReceipt::Clock::now());
    ASSERT_TRUE(typed.start());
    EXPECT_TRUE(typed.wait().begun);
    EXPECT_EQ(typed.settle(true).kind, InjectReceipt::Settlement::Kind::Waiter);
    EXPECT_FALSE(typed.hand_over(7));
    EXPECT_TRUE(typed.wait().landed);
}

}  // namespace
}  // namespace vyn::broker::lane_test
