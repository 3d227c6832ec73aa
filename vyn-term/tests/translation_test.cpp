#include <chrono>
#include <csignal>
#include <mutex>

#include <gtest/gtest.h>

#include "vyn/proto/limits.hpp"
#include "vyn/term/translation.hpp"

namespace vyn::term {
namespace {

using namespace std::chrono_literals;

struct Diagnostics {
    std::mutex mutex;
    std::vector<std::string> lines;
    LineSink sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    }
};

std::vector<KeyCmd> drain_until_disconnect(Receiver<KeyCmd>& keys) {
    std::vector<KeyCmd> got;
    for (;;) {
        auto r = keys.recv_for(10s);
        if (r.status != RecvStatus::Received) {
            EXPECT_EQ(r.status, RecvStatus::Disconnected);
            return got;
        }
        got.push_back(*r.value);
    }
}

class Translation : public ::testing::Test {
  protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(Translation, ReadsKeyCommandsReportsBadLinesAndDisconnectsAtTheEnd) {
    auto [tx, rx] = make_channel<KeyCmd>();
    Diagnostics diag;
    auto child = translation_child_spawn(
        {"sh", "-c",
         R"(printf '%s\n' '{"nope":1}' '   ' '{"key":"enter"}' 'not json' '{"text":"hi"}' '{"delay_ms":5}';
            printf '{"commit":true}')"},
        std::move(tx), diag.sink());
    ASSERT_TRUE(child.has_value()) << child.error().text();
    auto got = drain_until_disconnect(rx);
    // A line that is no key command stands in the stream as lost, where it was.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].kind, KeyCmd::Kind::Lost);
    EXPECT_EQ(got[1], KeyCmd::key("enter"));
    EXPECT_EQ(got[2].kind, KeyCmd::Kind::Lost);
    EXPECT_EQ((std::vector<KeyCmd>(got.begin() + 3, got.end())),
              (std::vector<KeyCmd>{KeyCmd::type_text("hi"), KeyCmd::delay(5), KeyCmd::commit_mark(true)}));
    std::lock_guard lock(diag.mutex);
    ASSERT_EQ(diag.lines.size(), 2u);
    EXPECT_EQ(
        diag.lines[0],
        R"(TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: {"nope":1})");
    EXPECT_TRUE(diag.lines[1].starts_with("TRANSLATION_BIN_BAD_LINE: invalid JSON")) << diag.lines[1];
    EXPECT_TRUE(diag.lines[1].ends_with(": not json")) << diag.lines[1];
}

// A line is kept up to the bound, whatever the reads cut it into; one byte
// past it the line is not kept and a lost command stands in its place, so the
// message it belonged to is never taken for typed whole.
TEST_F(Translation, AnOutputLinePastTheBoundIsLostWhereItStood) {
    // {"text":"…"} around the A's: eleven bytes besides them, line break not counted.
    const std::size_t bound = proto::limits::translation_line_bytes;
    for (const std::size_t line : {bound, bound + 1}) {
        SCOPED_TRACE(line);
        auto [tx, rx] = make_channel<KeyCmd>();
        Diagnostics diag;
        auto child = translation_child_spawn(
            {"sh", "-c",
             R"(printf '{"key":"enter"}
{"text":"'; head -c "$1" /dev/zero | tr '\0' A; printf '"}
{"commit":true}
')",
             "sh", std::to_string(line - 11)},
            std::move(tx), diag.sink());
        ASSERT_TRUE(child.has_value()) << child.error().text();
        auto got = drain_until_disconnect(rx);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], KeyCmd::key("enter"));
        if (line <= bound) {
            EXPECT_EQ(got[1].kind, KeyCmd::Kind::Text);
            EXPECT_EQ(got[1].text.size(), line - 11);
        } else {
            EXPECT_EQ(got[1].kind, KeyCmd::Kind::Lost);
        }
        EXPECT_EQ(got[2], KeyCmd::commit_mark(true));
    }
}

TEST_F(Translation, CommandWordsReachTheProgramUnsplit) {
    auto [tx, rx] = make_channel<KeyCmd>();
    auto child = translation_child_spawn(
        {"sh", "-c", R"(printf '{"text":"%s|%s"}\n' "$1" "$2")", "sh", "a b  c", "$HOME;`x`"}, std::move(tx),
        {});
    ASSERT_TRUE(child.has_value());
    auto got = drain_until_disconnect(rx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "a b  c|$HOME;`x`");
}

TEST_F(Translation, WritesOneJsonLinePerRecord) {
    EXPECT_EQ(to_binary_json(ToBinary::init("ep", "box")),
              R"({"type":"init","endpoint_id":"ep","node":"box"})");
    EXPECT_EQ(to_binary_json(ToBinary::event("line1\nline2 \"q\"")),
              R"({"type":"event","envelope":"line1\nline2 \"q\""})");
    EXPECT_EQ(to_binary_json(ToBinary::input()), R"({"type":"input"})");

    // The program reads exactly the lines written, and answers per line.
    auto [tx, rx] = make_channel<KeyCmd>();
    auto child = translation_child_spawn(
        {"sh", "-c", R"(while IFS= read -r l; do printf '{"text":"%d"}\n' "${#l}"; done)"}, std::move(tx),
        {});
    ASSERT_TRUE(child.has_value());
    ToBinary init = ToBinary::init("ep", "box");
    ASSERT_TRUE(translation_write_envelope(**child, init).has_value());
    ASSERT_TRUE(translation_write_envelope(**child, ToBinary::input()).has_value());
    auto first = rx.recv_for(10s);
    auto second = rx.recv_for(10s);
    ASSERT_EQ(first.status, RecvStatus::Received);
    ASSERT_EQ(second.status, RecvStatus::Received);
    EXPECT_EQ(first.value->text, std::to_string(to_binary_json(init).size()));
    EXPECT_EQ(second.value->text, "16");

    translation_child_shutdown(**child);  // closing stdin ends the loop
    EXPECT_FALSE((*child)->has_process());
    EXPECT_EQ(rx.recv_for(10s).status, RecvStatus::Disconnected);
    // Once the input is closed, a write succeeds and writes nothing.
    EXPECT_TRUE(translation_write_envelope(**child, ToBinary::input()).has_value());
}

// A program answers a message in one write; the worker waiting on the queue
// is woken once for all of its commands (a wake per command had it racing the
// reader for the queue's lock), and they come in the order written.
TEST_F(Translation, TheCommandsOfOneWriteArriveTogetherInOrder) {
    auto [tx, rx] = make_channel<KeyCmd>();
    std::mutex mu;
    int changes = 0;
    rx.on_change([&] {
        std::lock_guard lock(mu);
        ++changes;
    });
    auto child = translation_child_spawn(
        {"sh", "-c", R"(read -r l; printf '{"text":"a"}\n{"key":"Enter"}\n{"commit":true}\n'; read -r l)"},
        std::move(tx), {});
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(translation_write_envelope(**child, ToBinary::event("m")).has_value());
    std::vector<KeyCmd> got;
    for (int i = 0; i < 3; ++i) {
        auto r = rx.recv_for(10s);
        ASSERT_EQ(r.status, RecvStatus::Received);
        got.push_back(*r.value);
    }
    EXPECT_EQ(got, (std::vector<KeyCmd>{KeyCmd::type_text("a"), KeyCmd::key("Enter"), KeyCmd::commit_mark(true)}));
    translation_child_shutdown(**child);
    EXPECT_EQ(rx.recv_for(10s).status, RecvStatus::Disconnected);
    std::lock_guard lock(mu);
    EXPECT_EQ(changes, 2);  // the three commands, then the end of the output
}

TEST_F(Translation, ShutdownKillsAProgramThatIgnoresTheEndOfItsInput) {
    auto [tx, rx] = make_channel<KeyCmd>();
    auto child = translation_child_spawn({"sh", "-c", "trap '' TERM HUP; sleep 30"}, std::move(tx), {});
    ASSERT_TRUE(child.has_value());
    auto start = std::chrono::steady_clock::now();
    translation_child_shutdown(**child);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 5s);
    EXPECT_FALSE((*child)->has_process());
    EXPECT_EQ(rx.recv_for(10s).status, RecvStatus::Disconnected);
}

TEST_F(Translation, ShutdownIsQuickForAProgramThatEndsWithItsInput) {
    auto [tx, rx] = make_channel<KeyCmd>();
    auto child = translation_child_spawn({"cat"}, std::move(tx), {});
    ASSERT_TRUE(child.has_value());
    auto start = std::chrono::steady_clock::now();
    child->reset();  // releasing the handle shuts the program down
    EXPECT_LT(std::chrono::steady_clock::now() - start, 450ms);
}

TEST_F(Translation, ReaderStopsWhenTheReceiverIsGone) {
    auto [tx, rx] = make_channel<KeyCmd>();
    auto child = translation_child_spawn({"yes", R"({"key":"up"})"}, std::move(tx), {});
    ASSERT_TRUE(child.has_value());
    ASSERT_EQ(rx.recv_for(10s).status, RecvStatus::Received);
    { auto gone = std::move(rx); }
    translation_child_shutdown(**child);
    EXPECT_FALSE((*child)->has_process());
}

TEST_F(Translation, SpawnFailuresHaveADisplayText) {
    auto [tx, rx] = make_channel<KeyCmd>();
    auto empty = translation_child_spawn({}, tx, {});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "empty translation command");
    auto missing = translation_child_spawn({"vyn-no-such-translator"}, tx, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "vyn-no-such-translator: program not found on PATH");
}

}  // namespace
}  // namespace vyn::term
