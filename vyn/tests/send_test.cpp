// The send path with stand-in services: the order of its checks, the message
// text it composes, which legs it takes and the one outcome line of each.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vyn/cli/handlers/root/ring.hpp"
#include "vyn/cli/send/caller_kind.hpp"
#include "vyn/cli/send/send.hpp"
#include "vyn/cli/send/services.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/iolog.hpp"
#include "vyn/store/lastmsg.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using LocalKind = msg::LocalSendOutcome::Kind;

// Services that record what the path asked and answer as told.
struct FakeWorld {
    // One temporary directory serves as both the home and the parent of the endpoint root, so
    // records written by `endpoint()` are the ones the send path looks up.
    test_support::TempDir dir;
    std::optional<std::string> session;  // the calling session's endpoint
    std::string stdin_text;
    bool admit = true;
    bool daemon = false;
    bool hosted = true;  // the target's files say the broker hosts it
    // Matters only once the local leg has answered Spooled: the path then nudges an idle target
    // that the broker hosts.
    bool idle = false;
    // What the nudge reports. With 1, a Spooled answer ends as "SENT:bob" instead of "QUEUED:bob".
    std::uint64_t injected_by_nudge = 0;
    // Left as constructed, its kind is NoAnswer, which `ForceNativeNeverSpools` relies on when it
    // derives `hosted` from it.
    BrokerAnswer broker;
    msg::LocalSendOutcome local = msg::LocalSendOutcome::of(LocalKind::Live);
    WanSendOutcome wan;
    // A test assigns `std::unexpected` here to make the short-ID step fail while the rest of the
    // send goes on.
    std::expected<std::string, std::string> msgid = std::string("ABCDEFGH");

    std::optional<std::string> fault, blocker;  // the target's translation fault, what stops its start
    // `calls` holds only the services that push a word. The session, clock, hosted, idle, fault,
    // blocker and publish services leave no entry, so an exact match on `calls` says nothing about
    // them.
    std::vector<std::string> outcome, diag, calls;
    std::vector<std::string> lines;      // outcome and diagnostic lines, in the order said
    std::vector<std::string> published;  // endpoint|kind|peer|payload
    std::string sent_text, window;
    bool broker_native = false;
    int resolved = 0;  // walks of the session's identity

    // The lambdas capture `this` and read the fields when called, so a setting changed before a
    // send takes effect, and the returned services must not outlive this object.
    SendServices services() {
        SendServices s;
        s.home = dir.path;
        s.endpoint_root = dir.path / "qavery";
        s.resolve_session_endpoint = [this] {
            ++resolved;
            return session;
        };
        s.read_stdin = [this] {
            calls.push_back("stdin");
            return stdin_text;
        };
        // A fixed clock, so nothing a test compares depends on when it runs.
        s.now_ms = [] { return std::uint64_t{1000}; };
        // The surface is recorded with the call, which lets a test see that a send is checked as
        // "access:MSG".
        s.access_admit_message = [this](std::string_view, std::string_view surface,
                                        const std::optional<std::string>&) {
            calls.push_back(std::string("access:") + std::string(surface));
            return AccessVerdict{admit, admit ? "ImplicitOpen" : "Denied"};
        };
        s.sealed_send_command = [this](std::string_view, const std::optional<std::string>&,
                                       const std::optional<std::string>&,
                                       std::string_view) -> std::expected<std::string, std::string> {
            calls.push_back("seal");
            return std::string("TOKEN");
        };
        // Builds one reference per path with a fixed URL and size without opening the file. The 3
        // bytes match "abc" in `ExtrasSealAndUserMsgRestamp` only because that test writes three
        // characters.
        s.attach_command =
            [this](
                const std::vector<fs::path>& paths, std::uint64_t,
                const std::optional<std::string>&) -> std::expected<std::vector<AttachmentRef>, std::string> {
            calls.push_back("attach");
            std::vector<AttachmentRef> out;
            for (const auto& p : paths)
                out.push_back({p.filename().string(), "http://127.0.0.1:1/a", 3});
            return out;
        };
        s.msgid_assign = [this](std::string_view, std::string_view, std::string_view, std::uint64_t,
                                const std::optional<std::string>&) {
            calls.push_back("msgid");
            return msgid;
        };
        s.publish_io_event = [this](std::string_view e, std::string_view k, std::string_view p,
                                    std::string_view payload) {
            published.push_back(fmt::format("{}|{}|{}|{}", e, k, p, payload));
        };
        s.daemon_probe_alive = [this] {
            calls.push_back("probe");
            return daemon;
        };
        s.endpoint_is_broker_hosted = [this](std::string_view) { return hosted; };
        // Keeps the `native` flag so a test can tell a native request from an ordinary one. The
        // text is not kept, so `sent_text` stays empty when the broker takes the message.
        s.deliver_via_broker = [this](std::string_view, std::string_view, std::string_view, bool native) {
            calls.push_back("broker");
            broker_native = native;
            return broker;
        };
        s.endpoint_is_idle = [this](std::string_view) { return idle; };
        // Receives only the endpoint's name and no text, so the message has to be in the spool
        // before the nudge is worth making.
        s.inject_into_endpoint = [this](std::string_view) {
            calls.push_back("nudge");
            return injected_by_nudge;
        };
        // The composed text and the window are captured here alone, so checks on `sent_text` and
        // `window` need a send that reaches the local leg.
        s.msg_send_local = [this](std::string_view, std::string_view, std::string_view text,
                                  std::string_view w, bool) {
            calls.push_back("local");
            sent_text = std::string(text);
            window = std::string(w);
            return local;
        };
        s.wan_send_cli = [this](std::string_view, std::string_view, const std::optional<std::string>&,
                                std::string_view, std::string_view) {
            calls.push_back("wan");
            return wan;
        };
        s.translation_fault_of = [this](std::string_view) { return fault; };
        s.start_blocker_of = [this](std::string_view) { return blocker; };
        // Each line is stored twice: `outcome` and `diag` show which channel it went to, `lines`
        // shows the order across both channels.
        s.outcome_line = [this](std::string_view l) {
            outcome.emplace_back(l);
            lines.emplace_back(l);
        };
        s.diagnostic_line = [this](std::string_view l) {
            diag.emplace_back(l);
            lines.emplace_back(l);
        };
        return s;
    }

    // Takes the request by value, so a test can send the same one through two worlds. Services are
    // built anew each time, but the recorded vectors keep growing if one world sends twice.
    SendExit send(SendRequest r) { return send_message(r, services()); }

    // An endpoint record under the fake root with the given `state`.
    void endpoint(const std::string& id, const std::string& state) {
        // The result is dereferenced unchecked, so `id` must be a plain name that
        // `endpoint_dir_in` accepts.
        auto d = store::endpoint_dir_in(dir.path / "qavery", id);
        // The directory comes first because `std::ofstream` creates no parent directories, and a
        // failed open would leave the record unwritten without a word.
        fs::create_directories(*d);
        auto rec = store::info_json_new(id, "1", 1, "s", state);
        // The `state` stored here is what later decides the caller's kind: "ready_agent" reads
        // back as an agent.
        std::ofstream(store::info_json_in(*d)) << *store::info_json_text(rec);
    }
};

// Names the sender explicitly, so a test that does not care about the session never depends on it.
// Tests of the fallbacks clear or empty `from`, and the stdin test clears `body`.
SendRequest to(std::string target, std::string body = "hello bob") {
    SendRequest r;
    r.target = std::move(target);
    r.from = "alice";
    r.body = std::move(body);
    return r;
}

TEST(SendCompose, SenderBodyAndTextOfAPlainSend) {
    FakeWorld w;
    w.stdin_text = "  hello bob \n";
    // The sender has a perch of this node (a directory of its own).
    fs::create_directories(w.dir.path / "qavery" / "alice");
    SendRequest r = to("bob");
    // An unset body makes the path read stdin, and "  hello bob \n" is trimmed to "hello bob"
    // before it is wrapped. A body that is set but blank is a different case and does not read
    // stdin.
    r.body.reset();
    EXPECT_EQ(w.send(r), SendExit::success());
    EXPECT_EQ(w.sent_text, R"(<EVENT type="msg" from="alice" msg-id="ABCDEFGH">hello bob</EVENT>)");
    EXPECT_EQ(w.window, "default");
    EXPECT_THAT(w.outcome, ElementsAre("SENT:bob"));
    // No caller endpoint: MSG_OUT is logged under the sender's perch, before delivery.
    EXPECT_THAT(w.published, ElementsAre("alice|MSG_OUT|bob|" + w.sent_text));
    // Stdin is read before the access gate, and the short ID is assigned only after it. The probe
    // appears because `hosted` defaults to true; with `daemon` false it answers no, so the broker
    // is skipped.
    EXPECT_THAT(w.calls, ElementsAre("stdin", "access:MSG", "msgid", "probe", "local"));
}

TEST(SendCompose, EmptyFromAndNoSessionSendAsCli) {
    FakeWorld w;
    SendRequest r = to("bob");
    // Set but empty, unlike the unset `from` in `SessionFoundOnceForSenderAndCaller`. With no
    // session to fall back on, the sender becomes the "cli" label.
    r.from = "";
    w.msgid = std::unexpected(std::string("index locked"));
    // A failed short ID costs only a warning: the default Live answer still makes the send a
    // success.
    EXPECT_EQ(w.send(r), SendExit::success());
    EXPECT_THAT(w.diag, ElementsAre("MSG_ID_WARN:bob: index locked (delivered without a short-ID)"));
    EXPECT_EQ(w.sent_text, "hello bob");  // nothing to carry: the bare body
    // "cli" is a label with no perch here: nothing is logged that would make one.
    EXPECT_TRUE(w.published.empty());
    EXPECT_FALSE(fs::exists(w.dir.path / "qavery" / "cli"));
}

// Each block stacks two conditions and expects exactly one line, which fixes the order of the
// checks: access first, then the attachment's file type, then the ttl. Swapping two checks would
// change which refusal is said.
TEST(SendCompose, RefusalsInOrderAndNothingDelivered) {
    {
        FakeWorld w;
        w.admit = false;
        SendRequest r = to("bob");
        // This file does not exist, yet only the access refusal is said and "attach" is never
        // called, so a denied sender learns nothing about its attachments.
        r.attachment = {"/no/such/file"};
        EXPECT_EQ(w.send(r), SendExit::failure());
        EXPECT_THAT(w.diag, ElementsAre("REFUSED:bob: not delivered (nothing was spooled)"));
        EXPECT_THAT(w.calls, ElementsAre("access:MSG"));
    }
    {
        FakeWorld w;
        SendRequest r = to("bob");
        // The directory exists, so this exercises the regular-file rule and not a missing path.
        r.attachment = {w.dir.path};
        // A zero ttl goes along with the bad attachment; the exact one-line match shows the
        // attachment refusal ends the send with no word about the ttl.
        r.ttl = "0s";
        EXPECT_EQ(w.send(r), SendExit::failure());
        // The expected path is normalised lexically, as the refusal prints it, so redundant parts
        // in the temporary path do not break the comparison.
        EXPECT_THAT(w.diag, ElementsAre("ATTACHMENT_REFUSED:" + w.dir.path.lexically_normal().string() +
                                        ": an attachment must be a regular file (nothing was sent)"));
    }
    {
        FakeWorld w;
        SendRequest r = to("bob");
        // A bare number is refused, not read as seconds or milliseconds.
        r.ttl = "10";
        r.seal = true;
        EXPECT_EQ(w.send(r), SendExit::failure());
        EXPECT_THAT(w.diag, ElementsAre("TTL_REFUSED: ttl needs a unit (s, m, h, d): 10 (nothing was sent)"));
        EXPECT_TRUE(w.published.empty());
    }
}

TEST(SendCompose, EmptyBodyRunsTheGatesThenEndsInEmptyMsg) {
    FakeWorld w;
    // The local leg is what reports an empty text, so the path still has to call it after skipping
    // the earlier steps.
    w.local = msg::LocalSendOutcome::of(LocalKind::Empty);
    // The daemon is up and the target hosted, so the missing "probe" and "broker" can only come
    // from the empty text.
    w.daemon = true;
    EXPECT_EQ(w.send(to("bob", " \n\t ")), SendExit::failure());
    EXPECT_THAT(w.diag, ElementsAre("EMPTY_MSG: refusing to send empty message to bob"));
    // No short id, no MSG_OUT, and the broker is never asked for an empty text.
    EXPECT_THAT(w.calls, ElementsAre("access:MSG", "local"));
    EXPECT_TRUE(w.published.empty());
}

TEST(SendCompose, ExtrasSealAndUserMsgRestamp) {
    FakeWorld w;
    // The calling session is an agent by its record, so the user message asked for below is sent
    // with type "msg" and the change is reported as a diagnostic.
    w.endpoint("me", "ready_agent");
    w.session = "me";
    auto file = w.dir.path / "notes.txt";
    std::ofstream(file) << "abc";
    SendRequest r = to("bob");
    r.seal = true;
    r.user_msg = true;
    r.attachment = {file};
    r.reply_to = "PARENTID";
    EXPECT_EQ(w.send(r), SendExit::success());
    // The whole text is compared, so the order of attributes is fixed too: from, seal, msg-id,
    // reply-to, attachments. The attachment list is JSON inside an attribute, hence each quote
    // becomes `&quot;`.
    EXPECT_EQ(
        w.sent_text,
        R"(<EVENT type="msg" from="alice" seal="TOKEN" msg-id="ABCDEFGH" reply-to="PARENTID" )"
        R"(attachments="[{&quot;name&quot;:&quot;notes.txt&quot;,&quot;url&quot;:&quot;http://127.0.0.1:1/a&quot;,&quot;bytes&quot;:3}]">hello bob</EVENT>)");
    // No ttl was requested, so the line shows the default: 2592000000 ms is 30 days of 86400000
    // ms.
    EXPECT_THAT(
        w.diag,
        ElementsAre("ATTACHED:notes.txt: http://127.0.0.1:1/a (3 bytes, ttl 2592000000ms)",
                    "USER_MSG_RESTAMP:bob: sender is not a user-backed origin — delivered as plain msg"));
    // The seal token is added to the success line, so the sender sees which token went out with
    // the message.
    EXPECT_THAT(w.outcome, ElementsAre("SENT:bob seal=TOKEN"));
    // The event is logged under the caller's endpoint, not the claimed sender.
    ASSERT_EQ(w.published.size(), 1u);
    EXPECT_TRUE(w.published[0].starts_with("me|MSG_OUT|bob|"));
}

TEST(SendCompose, SessionFoundOnceForSenderAndCaller) {
    FakeWorld w;
    w.endpoint("me", "ready_agent");
    w.session = "me";
    SendRequest r = to("bob");
    // With `from` unset, the session's endpoint supplies both the sender name and the log owner. A
    // second walk for the second use would make `resolved` 2.
    r.from.reset();
    EXPECT_EQ(w.send(r), SendExit::success());
    EXPECT_EQ(w.resolved, 1);
    EXPECT_EQ(w.sent_text, R"(<EVENT type="msg" from="me" msg-id="ABCDEFGH">hello bob</EVENT>)");
    ASSERT_EQ(w.published.size(), 1u);
    EXPECT_TRUE(w.published[0].starts_with("me|MSG_OUT|bob|"));
}

TEST(SendDelivery, WindowsAndSpooledWords) {
    struct Case {
        // The two flags are exercised one at a time; no row sets both.
        bool idle_only, active_only;
        std::string window, line;
    };
    for (const Case& c : {Case{false, false, "default", "QUEUED:bob"},
                          Case{true, false, "idle_only", "QUEUED(idle-only):bob"},
                          Case{false, true, "active_only", "DEFERRED:bob"}}) {
        FakeWorld w;
        // The daemon stays down here, so no broker or nudge can turn the spooled answer into
        // "SENT" and hide the word under test.
        w.local = msg::LocalSendOutcome::of(LocalKind::Spooled);
        SendRequest r = to("bob");
        r.idle_only = c.idle_only;
        r.active_only = c.active_only;
        // Queueing counts as success in all three windows; only the window passed on and the
        // wording differ.
        EXPECT_EQ(w.send(r), SendExit::success());
        EXPECT_EQ(w.window, c.window);
        EXPECT_THAT(w.outcome, ElementsAre(c.line));
    }
}

TEST(SendDelivery, BrokerLegNudgeAndMisses) {
    {  // injected: the local leg is skipped
        FakeWorld w;
        w.daemon = true;
        w.broker.kind = BrokerAnswer::Kind::Injected;
        EXPECT_EQ(w.send(to("bob")), SendExit::success());
        // The list ends at "broker": going on to the local leg after an injection would deliver
        // the message twice.
        EXPECT_THAT(w.calls, ElementsAre("access:MSG", "msgid", "probe", "broker"));
        EXPECT_THAT(w.outcome, ElementsAre("SENT:bob"));
    }
    {  // a miss falls through to the spool; an idle target is nudged
        FakeWorld w;
        w.daemon = true;
        w.idle = true;
        w.injected_by_nudge = 1;
        w.broker.kind = BrokerAnswer::Kind::NotInjected;
        w.local = msg::LocalSendOutcome::of(LocalKind::Spooled);
        EXPECT_EQ(w.send(to("bob")), SendExit::success());
        // The spool write precedes the nudge. In the other order the nudge could run before there
        // was anything to take up.
        EXPECT_THAT(w.calls, ElementsAre("access:MSG", "msgid", "probe", "broker", "local", "nudge"));
        EXPECT_THAT(w.outcome, ElementsAre("SENT:bob"));
    }
    {  // active-only skips the broker and the nudge unless native is preferred
        FakeWorld w;
        w.daemon = true;
        // The target is idle and its message spooled, so the missing nudge is due to `active_only`
        // and not to a busy target.
        w.idle = true;
        w.local = msg::LocalSendOutcome::of(LocalKind::Spooled);
        SendRequest r = to("bob");
        r.active_only = true;
        EXPECT_EQ(w.send(r), SendExit::success());
        EXPECT_THAT(w.calls, ElementsAre("access:MSG", "msgid", "local"));
        // A second world starts with empty `calls`, so the expected list covers the second send
        // alone. Its broker gives no answer, which is why "local" still follows.
        FakeWorld n;
        n.daemon = true;
        r.prefer_native = true;
        EXPECT_EQ(n.send(r), SendExit::success());
        EXPECT_THAT(n.calls, ElementsAre("access:MSG", "msgid", "probe", "broker", "local"));
        EXPECT_TRUE(n.broker_native);
    }
}

// A ready agent (or any endpoint the broker does not host) is never reached
// through the broker, so the send must not wait on the daemon's probe: a
// stopped daemon would cost its whole bound on every send.
TEST(SendDelivery, AnEndpointTheBrokerDoesNotHostNeverProbesTheDaemon) {
    // Runs all three answers because the nudge and wide-area steps come after the local leg, and
    // none of them may bring the daemon back in. The exit is ignored since it differs by kind.
    for (LocalKind kind : {LocalKind::Live, LocalKind::Spooled, LocalKind::NoPerch}) {
        FakeWorld w;
        w.hosted = false;
        // Daemon, idleness and nudge are all set in favour of the broker, leaving `hosted` as the
        // only reason for its absence.
        w.daemon = true;
        w.idle = true;
        w.injected_by_nudge = 1;
        w.local = msg::LocalSendOutcome::of(kind);
        (void)w.send(to("bob"));
        // The kind is printed as a number on failure, since the loop would not otherwise show
        // which answer broke the rule.
        EXPECT_TRUE(std::ranges::find(w.calls, "probe") == w.calls.end()) << static_cast<int>(kind);
        EXPECT_TRUE(std::ranges::find(w.calls, "broker") == w.calls.end()) << static_cast<int>(kind);
        EXPECT_TRUE(std::ranges::find(w.calls, "nudge") == w.calls.end()) << static_cast<int>(kind);
    }
}

TEST(SendDelivery, ForceNativeNeverSpools) {
    struct Case {
        bool daemon;
        BrokerAnswer answer;
        // `ending` is matched as a substring of the line, so it pins the reported leg and not the
        // full wording.
        std::string body, ending;
    };
    // The rows also fix which reason wins. The first is empty and unhosted but reports empty; the
    // second has no daemon and no host but reports the daemon. In the last two, the flag after
    // NotInjected selects "active" or "no-binary".
    const Case cases[] = {
        {true, {}, "", "empty message (leg=empty)"},
        {false, {}, "x", "(leg=cli-gate-no-daemon)"},
        {true, {}, "x", "(leg=cli-gate-not-hosted)"},
        {true, {BrokerAnswer::Kind::NotInjected, true}, "x", "(leg=broker-spooled-active)"},
        {true, {BrokerAnswer::Kind::NotInjected, false}, "x", "(leg=broker-spooled-no-binary)"},
    };
    for (const auto& c : cases) {
        FakeWorld w;
        w.daemon = c.daemon;
        // Derived to keep the rows consistent: a broker that answers implies a hosted target,
        // while a row with `{}` has kind NoAnswer and so tests an unhosted one.
        w.hosted = c.answer.kind != BrokerAnswer::Kind::NoAnswer;
        w.broker = c.answer;
        SendRequest r = to("bob", c.body);
        r.force_native = true;
        EXPECT_EQ(w.send(r), SendExit::failure());
        // Asserted, not merely expected, because the next checks index the first element.
        ASSERT_EQ(w.diag.size(), 1u);
        EXPECT_THAT(w.diag[0], ::testing::StartsWith("FORCE_NATIVE_UNDELIVERED:bob: "));
        EXPECT_THAT(w.diag[0], ::testing::HasSubstr(c.ending));
        // A forced native send fails outright instead of falling back; a call to "local" here
        // would leave a message in the spool after the sender was told it was undelivered.
        EXPECT_TRUE(std::ranges::find(w.calls, "local") == w.calls.end());
    }
    FakeWorld ok;
    ok.daemon = true;
    ok.hosted = true;
    ok.broker.kind = BrokerAnswer::Kind::Injected;
    SendRequest r = to("bob");
    r.force_native = true;
    EXPECT_EQ(ok.send(r), SendExit::success());
    EXPECT_TRUE(ok.broker_native);
    EXPECT_THAT(ok.outcome, ElementsAre("SENT:bob"));
}

TEST(SendDelivery, NoPerchAndTheWideAreaLines) {
    using K = WanSendOutcome::Kind;
    struct Case {
        WanSendOutcome wan;
        std::string line;
        bool ok;
    };
    // Each outcome lists its kind, node, answer word and error text. The optional fifth flag
    // changes the silent-peer line from "the node accepted the message" to "the message went out",
    // a weaker claim about how far it got.
    const Case cases[] = {
        {{K::Delivered, "n1", "delivered", ""}, "SENT(WAN):bob@n1", true},
        {{K::Delivered, "n1", "duplicate", ""}, "SENT(WAN):bob@n1 (duplicate)", true},
        {{K::Refused, "n1", "", ""},
         "WAN_REFUSED:bob@n1 — the receiver denied the message (access gate)",
         false},
        {{K::NotRemote, "", "", ""}, "NO_PERCH:bob is not listening", false},
        {{K::Failed, "", "", "daemon did not come up"}, "WAN_FAIL:bob — daemon did not come up", false},
        {{K::PeerSilent, "n1", "", ""},
         "WAN_PEER_SILENT:bob@n1 - the node accepted the message and never answered within the reply budget; "
         "delivery is NOT confirmed (that node may be wedged or overloaded)",
         false},
        {{K::PeerSilent, "n1", "", "", true},
         "WAN_PEER_SILENT:bob@n1 - the message went out and no answer came within the reply budget; delivery "
         "is NOT confirmed (that node may be offline or cut off)",
         false},
        {{K::Unconfirmed, "n1", "", ""},
         "WAN_UNCONFIRMED:bob@n1 — delivery not confirmed (peer did not ack; it may be offline or on an old "
         "version)",
         false},
    };
    for (const auto& c : cases) {
        FakeWorld w;
        // NoPerch from the local leg is what moves the send on to the wide-area leg.
        w.local = msg::LocalSendOutcome::of(LocalKind::NoPerch);
        w.wan = c.wan;
        // The peer may hold an unconfirmed message: its exit is neither success nor failure.
        const bool unsure = c.wan.kind == K::PeerSilent || c.wan.kind == K::Unconfirmed;
        const SendExit want = c.ok ? SendExit::success() : unsure ? SendExit::not_confirmed() : SendExit::failure();
        EXPECT_EQ(w.send(to("bob")), want);
        // Checks the process exit code as well: 0 for delivered, 75 for not confirmed, 1 for
        // failed. A script can thus avoid treating an unconfirmed message as lost and sending it
        // again.
        EXPECT_EQ(send_outcome_code(want), c.ok ? 0 : unsure ? 75 : 1);
        // Successes are outcome lines and the rest are diagnostics; the exact match also rules out
        // a second line on the chosen channel.
        const auto& lines = c.ok ? w.outcome : w.diag;
        EXPECT_THAT(lines, ElementsAre(c.line));
    }
    FakeWorld local_only;
    local_only.local = msg::LocalSendOutcome::of(LocalKind::NoPerch);
    SendRequest r = to("nobody");
    // Active-only turns the missing perch into a final failure, with its own wording and no
    // wide-area call.
    r.active_only = true;
    EXPECT_EQ(local_only.send(r), SendExit::failure());
    EXPECT_THAT(local_only.diag,
                ElementsAre("NO_PERCH:nobody is not listening (active-only stays local-only)"));
    EXPECT_TRUE(std::ranges::find(local_only.calls, "wan") == local_only.calls.end());
}

TEST(SendDelivery, AFailedSpoolWriteIsAFailureNeverQueued) {
    FakeWorld w;
    // The second member is the error text, which the diagnostic repeats so the sender learns why
    // the write failed.
    w.local = {LocalKind::SpoolFailed, "disk I/O error"};
    EXPECT_EQ(w.send(to("bob")), SendExit::failure());
    EXPECT_TRUE(w.outcome.empty());
    EXPECT_THAT(w.diag, ElementsAre("SPOOL_FAIL:bob: disk I/O error (not delivered, nothing was queued)"));
}

// A send that queues behind an endpoint that cannot take it names why before
// its one success line, which stays last.
TEST(SendDelivery, WhyItWaitsComesBeforeTheQueuedLine) {
    struct Case {
        std::optional<std::string> fault, blocker;
        bool hosted;
        std::vector<std::string> lines;
    };
    // The fault text is quoted inside the parentheses, so "it ended by itself" in a row appears
    // unchanged in this line.
    const std::string fault_line =
        "TRANSLATION_FAULT:bob: its translation program failed (it ended by itself) — messages wait in its "
        "spool; fix the adapter's translation program and the session takes it up by itself, then types "
        "them (no restart needed)";
    // Each row pairs a fault, a blocker and `hosted` with the full output. The third shows a
    // blocker of three lines split at its newlines into three diagnostics, followed by the single
    // success line.
    const Case cases[] = {
        {"it ended by itself", std::nullopt, true, {fault_line, "QUEUED:bob"}},
        {std::nullopt, "QUEUED_CANNOT_START:bob: why", false, {"QUEUED_CANNOT_START:bob: why", "QUEUED:bob"}},
        // What an ended program printed: a line each, never a written-out "\n".
        {std::nullopt,
         "QUEUED_CANNOT_START:bob: why: ended and printed:\n    oops\n    at line 2",
         false,
         {"QUEUED_CANNOT_START:bob: why: ended and printed:", "    oops", "    at line 2", "QUEUED:bob"}},
        // A session running with a faulted program is said once, by its fault.
        {"it ended by itself", "QUEUED_CANNOT_START:bob: why", true, {fault_line, "QUEUED:bob"}},
        // Only a hosted session has a translation program to fault.
        {"it ended by itself", std::nullopt, false, {"QUEUED:bob"}},
        {std::nullopt, std::nullopt, true, {"QUEUED:bob"}},
    };
    for (const auto& c : cases) {
        FakeWorld w;
        w.hosted = c.hosted;
        w.fault = c.fault;
        w.blocker = c.blocker;
        w.local = msg::LocalSendOutcome::of(LocalKind::Spooled);
        // Neither a fault nor a blocker changes the exit: the message is in the spool, so the send
        // still succeeds.
        EXPECT_EQ(w.send(to("bob")), SendExit::success());
        // Compares `lines` and not `diag` and `outcome` separately, since the separate vectors
        // could not show that the reason comes first.
        EXPECT_EQ(w.lines, c.lines);
    }
}

// A short-ID that could not be assigned is said before the delivery's first
// line; "delivered" only when that line says the message went.
TEST(SendDelivery, AShortIdFailureClaimsNoDeliveryThatDidNotHappen) {
    {
        FakeWorld w;
        w.msgid = std::unexpected(std::string("database or disk is full"));
        w.local = {LocalKind::SpoolFailed, "database or disk is full"};
        EXPECT_EQ(w.send(to("bob")), SendExit::failure());
        // The warning's ending depends on the local answer, so it cannot be worded until that
        // answer is known, though it is printed first. After a failed write it says only that the
        // message has no short-ID.
        EXPECT_THAT(w.lines,
                    ElementsAre("MSG_ID_WARN:bob: database or disk is full (the message has no short-ID)",
                                "SPOOL_FAIL:bob: database or disk is full (not delivered, nothing was "
                                "queued)"));
    }
    {
        FakeWorld w;
        w.msgid = std::unexpected(std::string("index locked"));
        w.local = msg::LocalSendOutcome::of(LocalKind::Spooled);
        EXPECT_EQ(w.send(to("bob")), SendExit::success());
        // A spooled message counts as delivered for this wording, even though the line after it
        // says "QUEUED".
        EXPECT_THAT(w.lines, ElementsAre("MSG_ID_WARN:bob: index locked (delivered without a short-ID)",
                                         "QUEUED:bob"));
    }
}

TEST(SendPieces, CallerKindComesFromTheRecordState) {
    FakeWorld w;
    const fs::path root = w.dir.path / "qavery";
    w.endpoint("agent1", "ready_agent");
    w.endpoint("gw", "gateway");
    auto d = store::endpoint_dir_in(root, "bare");
    // This endpoint has a directory but no record. It is read as a user, the same as no endpoint
    // at all.
    fs::create_directories(*d);
    EXPECT_EQ(caller_origin_word(caller_emitter_kind_in(root, std::string("agent1"))), "agent");
    EXPECT_EQ(caller_origin_word(caller_emitter_kind_in(root, std::string("bare"))), "user");
    EXPECT_EQ(caller_origin_word(caller_emitter_kind_in(root, std::nullopt)), "user");
    // An id that would leave the root yields no result, so it is never turned into a path to read.
    EXPECT_EQ(perch_info_lookup_in(root, std::string("../x")), std::nullopt);
    EXPECT_EQ(perch_info_lookup_in(root, std::string("agent1")), "agent1");

    const auto gw = caller_emitter_kind_in(root, std::string("gw"));
    // A gateway may originate user messages: the type stays "user-msg", where the agent in
    // `ExtrasSealAndUserMsgRestamp` is changed to "msg". Attributes without a value are left out
    // entirely.
    EXPECT_EQ(message_event_compose(gw, "g", "hi", true, {}, {}, {}),
              (ComposedMessage{R"(<EVENT type="user-msg" from="g">hi</EVENT>)", false}));
    // A blank body comes back as it was, spaces included, even with a user message requested.
    // Wrapping it would make an empty message look like it had content.
    EXPECT_EQ(message_event_compose(std::nullopt, "u", "  ", true, {}, {}, {}),
              (ComposedMessage{"  ", false}));
    EXPECT_EQ(message_event_compose(std::nullopt, "u", "hi", false, {}, std::string("T"), {}),
              (ComposedMessage{R"(<EVENT type="msg" from="u" seal="T">hi</EVENT>)", false}));
}

TEST(SendPieces, MessageEventsLandInTheSendersLogsAndNeverOutsideTheRoot) {
    test_support::TempDir dir;
    const fs::path root = dir.path / "qavery";
    const std::string text = R"(<EVENT type="msg" from="alice" msg-id="ABCDEFGH">hi</EVENT>)";
    ::testing::internal::CaptureStderr();
    // Nothing has created alice's directory yet; publishing makes it. That is why the send path
    // has to skip this step for a sender with no perch, as `EmptyFromAndNoSessionSendAsCli`
    // checks.
    cli_publish_io_event(root, "alice", "MSG_OUT", "bob", text, 77);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    auto page = store::iolog_read(root / "alice", 0, std::nullopt);
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0].kind, "MSG_OUT");
    EXPECT_EQ(page.rows[0].peer, "bob");
    // The id is not passed as an argument; it is taken from the `msg-id` attribute inside the
    // text.
    EXPECT_EQ(page.rows[0].msg_id, "ABCDEFGH");
    EXPECT_EQ(page.rows[0].at_ms, 77u);
    EXPECT_TRUE(store::lastmsg_read(root / "alice", store::LastMsgDirection::Out));

    // A claimed sender id that would climb out of the root is refused by each sink.
    ::testing::internal::CaptureStderr();
    // Joined to the root, this id would name `evil` beside `qavery`, the path checked at the end.
    cli_publish_io_event(root, "../evil", "MSG_OUT", "bob", text, 77);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The last-message warning opens the output and the io-log warning follows on its own line, so
    // one sink's refusal does not stop the other from running.
    EXPECT_THAT(err, ::testing::StartsWith("IO_SINK_WARN:last-msg: "));
    EXPECT_THAT(err, ::testing::HasSubstr("\nIO_SINK_WARN:io-log: "));
    EXPECT_FALSE(fs::exists(dir.path / "evil"));
}

TEST(SendPieces, MessageEventsReachTheSendersLinkedShells) {
    test_support::TempDir dir;
    const fs::path root = dir.path / "qavery";
    const fs::path shell = root / "alice" / "shells" / "s1";
    fs::create_directories(shell);
    // The shell's directory and its token file must be in place before the event is published,
    // since that is when the linked shells receive their copy.
    std::ofstream(shell / "link.token") << "tok";
    ::testing::internal::CaptureStderr();
    cli_publish_io_event(root, "alice", "MSG_OUT", "bob", "hi", 77);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    auto rows = store::spool_peek_pending(shell);
    ASSERT_TRUE(rows.has_value());
    // Exactly one row: a single event must not be spooled twice to the same shell.
    ASSERT_EQ(rows->size(), 1u);
    // The shell gets the text wrapped in an "io" event that names the sender and the kind. A
    // substring match leaves room for anything else in the row.
    EXPECT_THAT((*rows)[0].body,
                ::testing::HasSubstr(R"(<EVENT type="io" from="alice" kind="MSG_OUT">hi</EVENT>)"));
}

TEST(RingTimeout, DurationAndLabel) {
    // The flag selects minutes: 30 × 60 = 1800 seconds. Without it the number is already in
    // seconds, as with 90 below.
    EXPECT_EQ(ring_timeout_duration(30, true), 1800u);
    EXPECT_EQ(ring_timeout_label(30, true), "30m");
    EXPECT_EQ(ring_timeout_duration(90, false), 90u);
    EXPECT_EQ(ring_timeout_label(90, false), "90s");
    // Multiplying half the maximum by 60 would wrap to an unrelated timeout, so the result is held
    // at the maximum instead.
    EXPECT_EQ(ring_timeout_duration(UINT64_MAX / 2, true), UINT64_MAX);
    // Zero stays zero in either unit and is not replaced by a default.
    EXPECT_EQ(ring_timeout_duration(0, true), 0u);
    EXPECT_EQ(ring_timeout_label(0, false), "0s");
}

}  // namespace
}  // namespace vyn::cli
