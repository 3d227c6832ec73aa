/*
 * Checks how lines for a shell are rendered, stamped, spooled and finally pumped to a broker
 * session. A rendered event is stamped with a key derived from the shell's link token and appended
 * to a spool directory under its owner; the pump reads the pending rows, restamps those under the
 * retired token, sends them to the session whose endpoint names the shell, and marks them
 * delivered. A row stays pending when its delivery fails. The fixtures share a temporary root and
 * a fake broker, so no real daemon is involved.
 */
#include "vyn/hubs/shellchan/shell_channel.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vyn/store/spool.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"

namespace vyn::hubs::shell_channel_test {

namespace fs = std::filesystem;
using testing::hubs::FakeBroker;

// Three tokens that differ in one digit, enough to give different keys. In the restamping tests
// the new one is current, the middle one is the retired one on disk, and the old one is a key the
// directory knows nothing about.
const std::string token_old = "00000000000000000000000000000001";
const std::string token_mid = "00000000000000000000000000000002";
const std::string token_new = "00000000000000000000000000000003";

// Creates the missing directories and replaces any earlier content. The stream is a temporary,
// closed at the end of the statement, so a reader called next sees the whole text.
void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Attributes come in a fixed order, and quotes in the body are written as &quot;. In the attach
// event the optional attributes vanish when they have no value, while "viewers" is written even
// for 0; several viewer nodes are joined by commas.
TEST(ShellChannelRender, EventsCarryTheirAttributesInOrder) {
    struct Case {
        std::string got;
        std::string want;
    };
    const std::vector<Case> cases = {
        {shellchan_render_command("alice", "open", R"({"path":"a b"})"),
         R"(<EVENT type="shell_command" from="alice" op="open">{&quot;path&quot;:&quot;a b&quot;}</EVENT>)"},
        {shellchan_render_drive("alice", "keys", "x"),
         R"(<EVENT type="drive" from="alice" drive-type="keys">x</EVENT>)"},
        {shellchan_render_close("alice", "bye"), R"(<EVENT type="shell_close" from="alice">bye</EVENT>)"},
        {shellchan_render_file("alice", "x1", "/t/f", "see"),
         R"(<EVENT type="shell_file" from="alice" xfer-id="x1" path="/t/f">see</EVENT>)"},
        {shellchan_emit_activity("alice", false, 17),
         R"(<EVENT type="activity" from="alice" state="idle" since="17"></EVENT>)"},
        {shellchan_render_attach("alice", false, 0, std::nullopt, {}, std::nullopt),
         R"(<EVENT type="attach" from="alice" controlled="no" viewers="0"></EVENT>)"},
        {shellchan_render_attach("alice", true, 2, "n1", {"n2", "n3"}, "n2"),
         R"(<EVENT type="attach" from="alice" controlled="yes" viewers="2" controller-node="n1" viewer-nodes="n2,n3" changed="n2"></EVENT>)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
    // The sender id has the same form as the shell's directory below the root and as the endpoint
    // that the pump looks for.
    EXPECT_EQ(shell_sender_id("alice", "tool-0"), "alice/shells/tool-0");
}

TEST(ShellChannelStamp, UnstampNeedsABlankAndAMatchingTag) {
    const auto key = link_key_derive(token_new);
    // The body has a blank of its own, so unstamping must split at the first blank only and keep
    // the rest whole.
    const std::string body = "two words";
    EXPECT_EQ(link_unstamp(key, link_stamp(key, body)), body);
    // Stamping an empty body gives the tag and a blank, which is valid. The next check takes the
    // same tag without the blank and must get nothing, so the two are not confused.
    EXPECT_EQ(link_unstamp(key, link_stamp(key, "")), "");
    EXPECT_FALSE(link_unstamp(key, hmac_sha256_hex(key, "")));  // no blank at all
    EXPECT_FALSE(link_unstamp(link_key_derive(token_old), link_stamp(key, body)));
    // This text does have a blank, but what stands before it is not a tag.
    EXPECT_FALSE(link_unstamp(key, "plain text"));
}

// Gives each test a fresh root with the layout owner/shells/shell. The directory itself is not
// created here, which lets a test check that a refused append left nothing behind.
class ShellSpoolDir : public ::testing::Test {
  protected:
    fs::path root() const { return home_.path / "qavery"; }
    fs::path dir() const { return root() / "alice" / "shells" / "tool-0"; }
    // value() throws on an error, so a spool that cannot be read fails the test instead of looking
    // empty.
    std::vector<store::PendingSpoolRow> pending() const { return store::spool_peek_pending(dir()).value(); }

  private:
    test_support::TempDir home_;
};

// One line at a time goes through the restamp. Only a line whose tag verifies under the retired
// token found in the directory is changed; the others come back byte for byte.
TEST_F(ShellSpoolDir, RestampCarriesRetiredLinesOverAndLeavesOthers) {
    const auto current = link_key_derive(token_new);
    const auto retired = link_key_derive(token_mid);
    const auto current_line = link_stamp(current, "a");
    EXPECT_EQ(shellchan_restamp(dir(), current, current_line), current_line);
    // No retired token on disk: a line under another key passes unchanged.
    EXPECT_EQ(shellchan_restamp(dir(), current, link_stamp(retired, "b")), link_stamp(retired, "b"));
    // The token is written with a newline at its end, as a file often has; the key derived from it
    // must still match the plain text.
    write_text(dir() / link_token_retired_file, token_mid + "\n");
    EXPECT_EQ(shellchan_restamp(dir(), current, link_stamp(retired, "b")), link_stamp(current, "b"));
    // This line is stamped under neither the current nor the retired token, so it is passed on
    // with its tag as it was.
    const auto foreign = link_stamp(link_key_derive(token_old), "c");
    EXPECT_EQ(shellchan_restamp(dir(), current, foreign), foreign);
    EXPECT_EQ(shellchan_restamp(dir(), current, "no tag"), "no tag");
}

TEST_F(ShellSpoolDir, RestampSpoolRewritesOnlyPendingRowsOfTheOldKey) {
    const auto old_key = link_key_derive(token_old);
    const auto new_key = link_key_derive(token_new);
    // The append answers with the id of the new row, which is what marking it as delivered needs.
    const auto delivered = shell_spool_append(root(), "alice", "tool-0", link_stamp(old_key, "done"));
    ASSERT_TRUE(delivered) << delivered.error();
    ASSERT_TRUE(store::spool_mark_delivered(dir(), {*delivered}));
    ASSERT_TRUE(shell_spool_append(root(), "alice", "tool-0", link_stamp(old_key, "one")));
    ASSERT_TRUE(shell_spool_append(root(), "alice", "tool-0", "unstamped"));
    ASSERT_TRUE(shell_spool_append(root(), "alice", "tool-0", link_stamp(old_key, "two")));

    // Four rows are in the spool, and two are counted: "done" is already delivered, and
    // "unstamped" does not verify under the old key.
    EXPECT_EQ(shellchan_restamp_spool(dir(), old_key, new_key), 2u);
    const auto rows = pending();
    ASSERT_EQ(rows.size(), 3u);
    // The rows keep their order and number; only the stamp in the body changes.
    EXPECT_EQ(rows[0].body, link_stamp(new_key, "one"));
    EXPECT_EQ(rows[1].body, "unstamped");
    EXPECT_EQ(rows[2].body, link_stamp(new_key, "two"));
    EXPECT_TRUE(rows[0].from_id.empty());
    // The marker file must still be there after the rewrite, as rows are still waiting.
    EXPECT_TRUE(fs::exists(dir() / ".has-messages"));
}

TEST_F(ShellSpoolDir, AppendRefusesIdsThatWouldLeaveTheRoot) {
    // The pairs cover a climb through the owner, a climb through the shell, a separator inside an
    // id and an empty owner.
    for (auto [owner, shell] : {std::pair{"../alice", "tool-0"}, std::pair{"alice", ".."},
                                std::pair{"alice", "a/b"}, std::pair{"", "tool-0"}}) {
        auto r = shell_spool_append(root(), owner, shell, "x");
        ASSERT_FALSE(r) << owner << " " << shell;
        EXPECT_TRUE(r.error().starts_with("spool: ")) << r.error();
    }
    // Checked after all the pairs: even those with the valid owner "alice" must be refused before
    // any directory is made.
    EXPECT_FALSE(fs::exists(root() / "alice"));
}

// Adds to the spool directory what a pump needs: an environment that collects the emitted lines, a
// socket path of its own, and the session list a broker would give.
class ShellPump : public ShellSpoolDir {
  protected:
    ShellPump() {
        env.emit = [this](std::string_view line) { lines.emplace_back(line); };
        // Bounds the wait for an answer. Without it the case with a silent broker would hang; with
        // it that case ends as a read error after about half a second.
        env.broker_read_deadline_ms = 500;
    }
    // The owner's own session comes first in the list, so a pump that took the first entry, or
    // matched only the start of the endpoint, would pick 3 instead of 9.
    std::vector<wire::SessionInfo> sessions(std::string endpoint) const {
        wire::SessionInfo other;
        other.session_id = 3;
        other.endpoint = "alice";
        wire::SessionInfo mine;
        mine.session_id = 9;
        mine.endpoint = std::move(endpoint);
        return {other, mine};
    }
    std::string socket() const { return (runtime_.path / "broker.sock").string(); }

    ShellHostEnv env;
    std::vector<std::string> lines;

  private:
    test_support::TempDir runtime_;
};

// The case is run twice: without a listener, where a connection attempt would give an error, and
// with a broker that counts its connections.
TEST_F(ShellPump, EmptySpoolOpensNoConnection) {
    // Nothing listens on the socket: a connection attempt would fail.
    auto r = shellchan_stdin_pump(socket(), root(), "alice", "tool-0", env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0u);
    FakeBroker broker(socket(), sessions("alice/shells/tool-0"));
    EXPECT_EQ(shellchan_stdin_pump(socket(), root(), "alice", "tool-0", env), 0u);
    EXPECT_EQ(broker.connections(), 0);
}

// The first row is stamped under the retired token and the second under the current one, and both
// must arrive under the current one. This is the case of a line queued before a token changed and
// pumped after it.
TEST_F(ShellPump, DeliversRowsInOrderRestampedAndMarksThem) {
    write_text(dir() / link_token_file, token_new);
    write_text(dir() / link_token_retired_file, token_mid);
    const auto current = link_key_derive(token_new);
    ASSERT_TRUE(
        shell_spool_append(root(), "alice", "tool-0", link_stamp(link_key_derive(token_mid), "first")));
    ASSERT_TRUE(shell_spool_append(root(), "alice", "tool-0", link_stamp(current, "second")));
    FakeBroker broker(socket(), sessions("alice/shells/tool-0"));

    auto r = shellchan_stdin_pump(socket(), root(), "alice", "tool-0", env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 2u);
    // The fake answers "applied" for another op id before each row's own: the
    // pump waits for its own and still delivers exactly the two rows in order.
    EXPECT_EQ(broker.inputs(), (std::vector<std::string>{link_stamp(current, "first") + "\n",
                                                         link_stamp(current, "second") + "\n"}));
    // The pump subscribes once, to the session whose endpoint is the shell's, and uses it for both
    // rows.
    EXPECT_EQ(broker.subscribed(), std::vector<std::uint64_t>{9});
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(lines,
              std::vector<std::string>{"ATTACH_INTENT_CHOSEN: site=shell_channel session=9 intent=control "
                                       "from_seq=0 cold=true gen=0"});
}

TEST_F(ShellPump, FailuresLeaveTheRowPendingWithTheirText) {
    // One row serves all three rounds, which works only because each failure leaves it pending.
    ASSERT_TRUE(shell_spool_append(root(), "alice", "tool-0", "row"));
    struct Case {
        FakeBroker::InputMode mode;
        std::string prefix;
    };
    for (const auto& c : {Case{FakeBroker::InputMode::Exit, "shell binary exited mid-delivery"},
                          Case{FakeBroker::InputMode::BrokerError, "broker error: no such session"},
                          Case{FakeBroker::InputMode::Silent, "read: "}}) {
        // The broker lives for one round and is gone before the next one takes the same socket
        // path.
        FakeBroker broker(socket(), sessions("alice/shells/tool-0"), c.mode);
        auto r = shellchan_stdin_pump(socket(), root(), "alice", "tool-0", env);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
        EXPECT_EQ(pending().size(), 1u);
        // The row did reach the broker in each round, but without its own "applied" answer it is
        // not marked. The next pump therefore sends it again.
        EXPECT_EQ(broker.inputs().size(), 1u);
    }
}

TEST_F(ShellPump, NoSessionForTheShellNamesIt) {
    ASSERT_TRUE(shell_spool_append(root(), "alice", "tool-0", "row"));
    // The list offers a sibling shell and the owner itself. Neither may receive the row, so the
    // endpoint has to match in full.
    FakeBroker broker(socket(), sessions("alice/shells/tool-1"));
    auto r = shellchan_stdin_pump(socket(), root(), "alice", "tool-0", env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no broker session for alice/shells/tool-0 (shell offline?)");
    EXPECT_TRUE(broker.inputs().empty());
}

TEST_F(ShellPump, OperatorStopEndsDeliveryBeforeAnyConnection) {
    ASSERT_TRUE(shell_spool_append(root(), "alice", "tool-0", "row"));
    // The daemon is asked for first, and no socket source is set here. Its refusal is passed on
    // with "daemon start: " in front, so the operator's reason stays readable.
    env.ensure_daemon = [] {
        return std::expected<void, std::string>(std::unexpect,
                                                "daemon stopped by operator — vyn node start to resume");
    };
    auto r = shellchan_deliver_stdin(root(), "alice", "tool-0", env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "daemon start: daemon stopped by operator — vyn node start to resume");
}

}  // namespace vyn::hubs::shell_channel_test
