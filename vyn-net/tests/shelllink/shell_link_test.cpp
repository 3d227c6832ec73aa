// The shell link records and the serving node's answer: exact lines, the gate
// on the names before any lookup (against a fake file system that records
// each one), the actions read from a request, every reply text, and what the
// requester makes of its wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vyn/net/shelllink/shell_link_answer.hpp"
#include "vyn/net/shelllink/shell_link_record.hpp"

namespace vyn::net::shelllink {
namespace {

using namespace std::chrono_literals;
// Passed to the waits in place of the real clock, so timeouts are tested without sleeping.
const std::chrono::steady_clock::time_point t0{};

// Shell services over a fake file system: each call looks the shell up at
// <root>/<owner>/shells/<shell> and records the path; `shells` are those that exist.
struct FakeShells : ShellLinkServices {
    // Entries are written "owner/shell"; only alice's "build" exists unless a test changes the
    // list.
    std::vector<std::string> shells{"alice/build"};
    std::vector<std::string> lookups;
    // When set, each service returns this failure once the shell has been found.
    std::optional<ShellLinkFailure> fail;
    // Keeps the text that `drive` received, so a test can see how the request's arguments were put
    // together.
    std::string payload;

    bool look_up(std::string_view owner, std::string_view shell) {
        // Recorded before the search, so a lookup that finds nothing still leaves its trace; the
        // tests count on that to tell "looked and missed" from "never looked".
        lookups.push_back("/fake/" + std::string(owner) + "/shells/" + std::string(shell));
        return std::find(shells.begin(), shells.end(), std::string(owner) + "/" + std::string(shell)) !=
               shells.end();
    }
    std::expected<Relinked, ShellLinkFailure> relink(std::string_view owner, std::string_view shell,
                                                     bool force) override {
        // A missing shell comes before the injected failure, so `fail` shows only for a shell that
        // exists.
        if (!look_up(owner, shell)) return std::unexpected(failure::NoShell{});
        if (fail) return std::unexpected(*fail);
        // With force there is a new pid, and the reply says "relinked"; without one the reply is
        // "already online".
        return Relinked{force ? std::optional<std::uint64_t>(4242) : std::nullopt};
    }
    std::expected<Spooled, ShellLinkFailure> cmd(std::string_view owner, std::string_view shell,
                                                 std::string_view, std::span<const std::string>) override {
        if (!look_up(owner, shell)) return std::unexpected(failure::NoShell{});
        if (fail) return std::unexpected(*fail);
        // Neither a wake nor a stdin result is set, so the reply ends after "spooled op=test at
        // build".
        return Spooled{};
    }
    std::expected<Drove, ShellLinkFailure> drive(std::string_view owner, std::string_view shell,
                                                 std::string_view, std::string_view p) override {
        if (!look_up(owner, shell)) return std::unexpected(failure::NoShell{});
        if (fail) return std::unexpected(*fail);
        payload = std::string(p);
        return Drove{true};
    }
};

// The default owner and the op id are fixed; the op id comes back in the text for an unknown
// action.
ShellLinkRequest request(std::string shell_ref, std::string action, std::vector<std::string> args,
                         std::string owner = "alice") {
    return ShellLinkRequest{std::move(owner), std::move(shell_ref), std::move(action), std::move(args),
                            "op-9"};
}

TEST(ShellLinkRecord, IsWrittenKindFirstWithArgsAlwaysPresent) {
    EXPECT_EQ(
        wire::ndjson_encode_line(ShellLinkRecord(shell_link_relink_request("alice", "build", false, "o"))),
        "{\"kind\":\"request\",\"owner\":\"alice\",\"shell_ref\":\"build\",\"action\":\"relink\",\"args\":[],"
        "\"op_id\":\"o\"}\n");
    EXPECT_EQ(shell_link_relink_request("a", "b", true, "o").args, std::vector<std::string>{"--force"});
    // A cmd request puts the op first and its own arguments after it; a drive request puts the
    // type first and the payload second, as one argument with its space kept.
    EXPECT_EQ(shell_link_cmd_request("a", "b", "test", {"-v", "x"}, "o").args,
              (std::vector<std::string>{"test", "-v", "x"}));
    EXPECT_EQ(shell_link_drive_request("a", "b", "key", "a b", "o").args,
              (std::vector<std::string>{"key", "a b"}));
    // An empty detail is still written, since the reader refuses a reply without that field.
    EXPECT_EQ(wire::ndjson_encode_line(ShellLinkRecord(ShellLinkReply{"no_shell", ""})),
              "{\"kind\":\"reply\",\"outcome\":\"no_shell\",\"detail\":\"\"}\n");
}

TEST(ShellLinkRecord, RefusesALineWithoutArgsOrWithArgsThatAreNotStrings) {
    auto read = [](std::string_view line) { return wire::ndjson_decode_line<ShellLinkRecord>(line); };
    EXPECT_TRUE(
        read(
            R"({"op_id":"o","args":["x"],"action":"cmd","shell_ref":"b","owner":"a","kind":"request","z":1})")
            .has_value());
    // In order: no args, a number among the args, args as a bare string, and a reply without its
    // detail.
    for (const char* line : {
             R"({"kind":"request","owner":"a","shell_ref":"b","action":"cmd","op_id":"o"})",
             R"({"kind":"request","owner":"a","shell_ref":"b","action":"cmd","args":["x",1],"op_id":"o"})",
             R"({"kind":"request","owner":"a","shell_ref":"b","action":"cmd","args":"x","op_id":"o"})",
             R"({"kind":"reply","outcome":"ok"})",
         })
        EXPECT_FALSE(read(line).has_value()) << line;
}

// The gate works on the names as text, before the action is read and before any service is called,
// so a name with a path in it never becomes part of a path.
TEST(ShellLinkAnswer, ANameThatIsNotOnePlainNameIsNoShellWithNoLookup) {
    // Pairs of `std::string` rather than C strings: the last name has a NUL inside, and a `const
    // char*` would lose what follows it.
    const std::pair<std::string, std::string> cases[] = {
        {"alice", ".."},
        {"alice", "."},
        {"alice", ""},
        {"alice", "a/b"},
        {"alice", "a\\b"},
        {"..", "build"},
        {"a/b", "build"},
        {"", "build"},
        // A NUL would end the name at "..", where the OS reads it.
        {"alice", std::string("..\0x", 4)},
    };
    for (const auto& [owner, shell] : cases) {
        // "bogus" is included because of the order of checks: if the action were read first, the
        // reply would be the unknown-action failure and not `no_shell`.
        for (const char* action : {"relink", "cmd", "drive", "bogus"}) {
            FakeShells fake;
            const auto reply = shell_link_answer(request(shell, action, {"x"}, owner), fake);
            // The same line that a well-formed but absent shell produces, so the asker cannot tell
            // from the reply which of the two it was.
            EXPECT_EQ(wire::ndjson_encode_line(ShellLinkRecord(reply)),
                      "{\"kind\":\"reply\",\"outcome\":\"no_shell\",\"detail\":\"\"}\n")
                << owner << " " << shell << " " << action;
            EXPECT_TRUE(fake.lookups.empty()) << owner << " " << shell;
        }
    }
    FakeShells fake;
    // The counterpart to the cases above: a plain name gets the same reply but one recorded
    // lookup, which shows that the empty lists there were not a fake that records nothing.
    EXPECT_EQ(shell_link_answer(request("other", "relink", {}), fake), (ShellLinkReply{"no_shell", ""}));
    EXPECT_EQ(fake.lookups, std::vector<std::string>{"/fake/alice/shells/other"});
}

// Requests are answered through the fake, and both the reply and the payload that reached `drive`
// are checked.
TEST(ShellLinkAnswer, ReadsTheActionAndItsArguments) {
    const struct {
        // `--force` counts wherever it stands among the args. For drive, the first arg is the type
        // and the rest are joined by spaces, so "a" and "b" arrive as "a b"; a type alone is
        // enough and gives an empty payload. Action names are matched exactly, so "Relink" is
        // unknown.
        std::vector<std::string> args;
        const char* action;
        ShellLinkReply reply;
        std::string payload;
    } cases[] = {
        {{}, "relink", {"ok", "already online"}, ""},
        {{"x", "--force"}, "relink", {"ok", "relinked build pid=4242 (online at bind)"}, ""},
        {{"key", "a", "b"}, "drive", {"ok", "drove build type=key (live slot, latest-wins)"}, "a b"},
        {{"key"}, "drive", {"ok", "drove build type=key (live slot, latest-wins)"}, ""},
        {{}, "drive", {"fail", "drive action needs <drive-type> <payload>"}, ""},
        {{}, "cmd", {"fail", "cmd action needs <op> [args…]"}, ""},
        {{"test"}, "cmd", {"ok", "spooled op=test at build"}, ""},
        {{}, "Relink", {"fail", "unknown shell-link action Relink (op op-9)"}, ""},
    };
    for (const auto& c : cases) {
        FakeShells fake;
        EXPECT_EQ(shell_link_answer(request("build", c.action, c.args), fake), c.reply) << c.action;
        // Empty for relink, cmd and the refused requests, since only a drive that went through
        // sets it.
        EXPECT_EQ(fake.payload, c.payload) << c.action;
    }
}

TEST(ShellLinkReply, CarriesEveryDetailText) {
    // The first result is the wake, the second the write to stdin. An empty text means the count
    // is valid, as in pid 77; otherwise the text is the reason for the failure, as in the next
    // case.
    EXPECT_EQ(
        shell_link_spooled_reply("test", "build", Spooled{CountOrError{77, ""}, CountOrError{3, ""}}).detail,
        "spooled op=test at build; woke binary pid=77; 3 frame(s) via stdin");
    EXPECT_EQ(shell_link_spooled_reply("test", "build",
                                       Spooled{CountOrError{0, "no binary"}, CountOrError{0, "closed"}})
                  .detail,
              "spooled op=test at build; wake failed: no binary; stdin pending: closed");
    // A wake that was not attempted has no value, and its clause is left out instead of being
    // reported as failed.
    EXPECT_EQ(shell_link_spooled_reply("t", "b", Spooled{std::nullopt, CountOrError{1, ""}}).detail,
              "spooled op=t at b; 1 frame(s) via stdin");
    // A dropped drive is still outcome "ok": the slot is live only, so an offline shell is a
    // normal result, and only the detail tells the two apart.
    EXPECT_EQ(shell_link_drove_reply("build", "key", Drove{false}),
              (ShellLinkReply{"ok", "dropped build type=key (shell offline — drive never spools or wakes)"}));

    // One row for each kind of failure, with a row for each doubt about a stopped process. Only
    // two kinds have outcomes of their own, `no_shell` and `needs_approval`; the others are "fail"
    // and differ in their detail.
    const std::pair<ShellLinkFailure, ShellLinkReply> failures[] = {
        {failure::NoShell{}, {"no_shell", ""}},
        {failure::NeedsApproval{"deploy"},
         {"needs_approval", "op needs approval on the shell's node (deploy); approve there, then re-drive"}},
        {failure::AdapterInactive{"claude"}, {"fail", "adapter claude is not registered/active"}},
        {failure::HttpReceipt{}, {"fail", "command_receipt=http is not implemented yet"}},
        {failure::NoLinkToken{}, {"fail", "no link token parked (never launched)"}},
        {failure::AlreadyOnline{}, {"fail", "already online — relink is the online switch"}},
        {failure::EphemeralForce{},
         {"fail",
          "an ephemeral instance has no stop-and-restart shape: its close IS its teardown (perch + spool "
          "history "
          "erased), so --force would destroy what it was asked to restart — tear it down and spawn a "
          "replacement "
          "instead"}},
        {failure::NotProvenStopped{12, StopDoubt::Outlived},
         {"fail",
          "the link closed but pid=12 was not proven stopped (the pid+birth pair still matches the binary we "
          "launched — it outlived the close) — refusing to launch a second binary for one instance"}},
        {failure::NotProvenStopped{12, StopDoubt::NoBirthStamp},
         {"fail",
          "the link closed but pid=12 was not proven stopped (a process holds that pid and the record "
          "carries no "
          "birth stamp, so a survivor and a recycled pid cannot be told apart) — refusing to launch a second "
          "binary for one instance"}},
        {failure::NotProvenStopped{12, StopDoubt::Unidentified},
         {"fail",
          "the link closed but pid=12 was not proven stopped (the process could not be identified (no "
          "process "
          "table, or an unreadable start time) — nothing is claimed about that pid) — refusing to launch a "
          "second "
          "binary for one instance"}},
        {failure::UnknownDriveType{"mood", {"key", "focus"}},
         {"fail", "unknown drive-type 'mood' — the shell's drive vocabulary is [key, focus]"}},
        {failure::UnknownOp{"fly", {"test", "build"}},
         {"fail",
          "unknown op 'fly' — the cmd capability set is [test, build]; send-payload verbs and drive types "
          "are not "
          "listed here; see the adapter's manifest"}},
        {failure::TooManyArgs{"test", 1, {"filter"}, 3},
         {"fail", "op 'test' takes at most 1 arg(s) [filter], got 3"}},
        {failure::Other{"disk full"}, {"fail", "disk full"}},
    };
    for (const auto& [f, reply] : failures) {
        EXPECT_EQ(shell_link_failure_reply(f), reply) << reply.detail;
        // The services' failure reaches the wire as it is.
        FakeShells fake;
        fake.fail = f;
        // The arg "x" is needed: a cmd without an op is refused before the service is called, and
        // the injected failure would never be reached.
        EXPECT_EQ(shell_link_answer(request("build", "cmd", {"x"}), fake), reply);
    }
}

TEST(ShellLinkReading, TellsDoneNoShellAndFailureApart) {
    using K = ShellLinkReading::Kind;
    // The detail sent with `no_shell` is dropped. Outcomes are matched exactly, so "OK" is not
    // "ok"; an unrecognised outcome reads as failed with its detail kept, never as done.
    const std::pair<ShellLinkReply, ShellLinkReading> cases[] = {
        {{"ok", "already online"}, {K::Done, "already online"}},
        {{"no_shell", "ignored"}, {K::NoShell, ""}},
        {{"needs_approval", "op needs approval"}, {K::Failed, "op needs approval"}},
        {{"fail", "disk full"}, {K::Failed, "disk full"}},
        {{"OK", "x"}, {K::Failed, "x"}},
    };
    for (const auto& [reply, reading] : cases) {
        auto wait = shell_link_reply_wait(t0, 30s);
        // The reply goes through its encoded line, so the reading is tested on what a requester
        // would receive and not on a ready-made value.
        wait.on_data(wire::ndjson_encode_line(ShellLinkRecord(reply)), t0 + 1s);
        EXPECT_EQ(shell_link_reading(*wait.result()), reading) << reply.outcome;
    }
    auto once = shell_link_reply_wait(t0, 30s);
    once.on_data(
        "{\"kind\":\"request\",\"owner\":\"a\",\"shell_ref\":\"b\",\"action\":\"cmd\",\"args\":[],"
        "\"op_id\":\"o\"}\n",
        t0 + 20s);
    // A request arriving at 20 seconds is neither an answer nor a reason to wait longer: the limit
    // still falls 30 seconds after the start.
    EXPECT_EQ(shell_link_reading(*once.on_clock(t0 + 30s)).kind, K::TimedOut);
    auto ended = shell_link_reply_wait(t0, 30s);
    // A stream that closes early is kept apart from one that stays silent: the first is
    // `Unanswered` at once, the second `TimedOut` at the limit.
    EXPECT_EQ(shell_link_reading(*ended.on_end(t0 + 1s)).kind, K::Unanswered);
}

}  // namespace
}  // namespace vyn::net::shelllink
