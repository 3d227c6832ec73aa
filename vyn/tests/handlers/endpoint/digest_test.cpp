// `vyn endpoint digest`: narrowing a snapshot to what is newer than a cursor,
// the endpoint part of a qualified target, and the refusals made before any
// daemon is asked.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>
#include <thread>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/cli/handlers/endpoint/digest.hpp"
#include "vyn/cli/handlers/endpoint/digest_views.hpp"
#include "vyn/cli/wansend/remote_call.hpp"
#include "vyn/hubs/digesthub/digest_hub.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli::digest_command_test {
namespace {

using term::DigestEntry;
using term::Turn;

DigestEntry agent(std::string text, std::optional<std::uint64_t> seq) {
    return DigestEntry{DigestEntry::Agent{std::move(text), seq, std::nullopt}};
}
DigestEntry boundary() {
    return DigestEntry{DigestEntry::Boundary{"clear", std::nullopt}};
}

// Turn 1: input 10, entries 11 and 12. Turn 2: input 20, entries 21 and 25
// and an unnumbered boundary. Turn 3, in progress: input 30.
term::Digest snapshot() {
    term::Digest d;
    d.turns.push_back(Turn{"one", {agent("a", 11), agent("b", 12)}, 10, false});
    d.turns.push_back(Turn{"two", {agent("c", 21), boundary(), agent("d", 25)}, 20, false});
    d.turns.push_back(Turn{"three", {}, 30, true});
    return d;
}

TEST(DigestAfter, KeepsOnlyWhatIsNewerThanTheCursor) {
    const auto d = snapshot();
    // Below every sequence number: everything, flagged.
    EXPECT_EQ(digest_after(d, 5), (DigestView{d, true}));
    // At the oldest: not flagged; the first turn keeps its newer entries only.
    auto at_oldest = digest_after(d, 10);
    EXPECT_FALSE(at_oldest.after_predates_window);
    ASSERT_EQ(at_oldest.digest.turns.size(), 3u);
    EXPECT_EQ(at_oldest.digest.turns[0], (Turn{"one", {agent("a", 11), agent("b", 12)}, 10, false}));
    // An old input with a newer entry: the turn stays with that entry alone.
    auto mid = digest_after(d, 21);
    ASSERT_EQ(mid.digest.turns.size(), 2u);
    EXPECT_EQ(mid.digest.turns[0], (Turn{"two", {agent("d", 25)}, 20, false}));
    EXPECT_EQ(mid.digest.turns[1], d.turns[2]);
    // Past everything: only the turn in progress, whole.
    auto past = digest_after(d, 99);
    EXPECT_EQ(past.digest.turns, (std::vector<Turn>{d.turns[2]}));
    EXPECT_FALSE(past.after_predates_window);
}

TEST(DigestAfter, UnnumberedTurnsNeverCountAsNewer) {
    term::Digest d;
    d.turns.push_back(Turn{"loose", {boundary(), agent("x", std::nullopt)}, std::nullopt, false});
    // No sequence number at all: nothing predates, nothing is newer.
    EXPECT_EQ(digest_after(d, 0), DigestView{});
    EXPECT_EQ(digest_after(term::Digest{}, 0), DigestView{});
}

TEST(DigestEndpointPart, CutsNodeThenSubnet) {
    EXPECT_EQ(digest_endpoint_part("ep1@n1"), "ep1");
    EXPECT_EQ(digest_endpoint_part("lab:ep1@n1"), "ep1");
    EXPECT_EQ(digest_endpoint_part("lab:ep1"), "ep1");
    EXPECT_EQ(digest_endpoint_part("ep1"), "ep1");
    EXPECT_EQ(digest_endpoint_part("a:b:c@x@y"), "b:c");
}

DigestRequest request(std::string id, bool follow) {
    DigestRequest out;
    out.id = std::move(id);
    out.follow = follow;
    return out;
}

TEST(DigestCommand, RefusalsComeBeforeAnyDaemon) {
    struct Case {
        DigestRequest request;
        int code;
        std::string err;
    };
    const std::vector<Case> cases{
        {request("ep1@n1", true), 1,
         "CROSS_NODE_FOLLOW_UNSUPPORTED:ep1@n1 \u2014 the digest delta stream is node-local; pull the snapshot "
         "instead (poll with --after <seq> for incremental reads)\n"},
        {request("lab:ep1", true), 1, "CROSS_NODE_FOLLOW_UNSUPPORTED:lab:ep1 \u2014 "},
        // Another node's id is shown with its control characters replaced.
        {request("e\x1b[2Jp@n1", true), 1, "CROSS_NODE_FOLLOW_UNSUPPORTED:e\uFFFD[2Jp@n1 \u2014 "},
        {request("../x", false), 2, "INVALID_ID:../x: endpoint id has a disallowed character"},
    };
    for (const auto& c : cases) {
        proto::StringSink out, err;
        EXPECT_EQ(endpoint_digest_run(c.request, out, err), c.code) << c.request.id;
        EXPECT_EQ(out.str(), "");
        EXPECT_TRUE(err.str().starts_with(c.err)) << err.str();
    }
}

TEST(DigestCommand, CrossNodeFollowThroughTheBinaryStartsNoDaemon) {
    test::BinaryHome h;
    auto run = test::run_vyn({"endpoint", "digest", "ep1@n1", "--follow"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "CROSS_NODE_FOLLOW_UNSUPPORTED:ep1@n1 \u2014 the digest delta stream is node-local; pull the snapshot "
              "instead (poll with --after <seq> for incremental reads)\n");
    EXPECT_FALSE(h.daemon_pid().has_value());
}

DigestEntry sprint(std::vector<term::ToolUse> tools) {
    return DigestEntry{DigestEntry::ToolSprint{std::move(tools), std::nullopt, std::nullopt}};
}

TEST(DigestViews, TheTextViewCollapsesWhiteSpaceAndReplacesControlCharacters) {
    std::vector<Turn> turns;
    turns.push_back(Turn{"  fix\n the   bug ", {agent(" \t\n", 1), agent("on\x1b[2Jit", 2)}, 1, false});
    turns.push_back(Turn{" ", {sprint({}), sprint({{"Read", ""}, {"Bash", "ls -la"}})}, std::nullopt, false});
    turns.push_back(Turn{std::nullopt,
                         {boundary(), DigestEntry{DigestEntry::Context{"note", " a\n\nb ", std::nullopt}}},
                         std::nullopt, true});
    EXPECT_EQ(render_digest_text(turns),
              "\u00bb fix the bug\n"
              "  on\uFFFD[2Jit\n"
              "\u00bb \n"
              "  used: \n"
              "  used: Read, Bash(ls -la)\n"
              "\u2500\u2500 /clear \u2500\u2500\n"
              "  + [note] a b\n");
    EXPECT_EQ(collapse_whitespace("\r\n x \t y\n"), "x y");
    EXPECT_EQ(tool_label({"Grep", ""}), "Grep");
}

TEST(DigestViews, TheTextViewLeavesItsHeadersToStandardErrorAndJsonCarriesTheVersion) {
    const auto d = snapshot();
    auto text = render_digest_view(DigestView{d, false}, 7, false, "ep1");
    EXPECT_EQ(text.text, render_digest_text(d.turns));
    EXPECT_EQ(text.notes, (std::vector<std::string>{"DIGEST:ep1 version=7"}));
    auto gap = render_digest_view(DigestView{d, true}, 7, false, "ep1");
    EXPECT_EQ(gap.notes, (std::vector<std::string>{
                             "DIGEST_AFTER_PREDATES_WINDOW:ep1 \u2014 cursor predates the window; full window returned",
                             "DIGEST:ep1 version=7"}));

    for (const bool predates : {false, true}) {
        auto json = render_digest_view(DigestView{d, predates}, 7, true, "ep1");
        EXPECT_TRUE(json.notes.empty());
        auto expected = nlohmann::ordered_json::parse(term::digest_json_line(d));
        expected["version"] = 7;
        if (predates) expected["after_predates_window"] = true;
        EXPECT_EQ(json.text, expected.dump(2)) << "pretty, with the version last";
    }
    const hubs::digesthub::DigestUpdate update{3, 1, {d.turns[0]}};
    EXPECT_EQ(digest_follow_text(update, true), hubs::digesthub::digest_update_text(update) + "\n");
    EXPECT_EQ(digest_follow_text(update, false), render_digest_text({d.turns[0]}));
}

// Each answer of a cross-node pull, as the user reads it.
TEST(DigestRemoteReport, EachOutcomeHasItsLine) {
    using K = wansend::DigestCallOutcome::Kind;
    struct Case {
        K kind;
        std::string node, detail, text;
        std::string err;
    };
    const std::vector<Case> cases = {
        {K::NoEdge, "bbbb", "", "", "NO_DIGEST:ep1@bbbb has no activity buffer on bbbb\n"},
        {K::Refused, "bbbb", "", "", "DIGEST_REFUSED:ep1@bbbb \u2014 bbbb did not answer (access gate?)\n"},
        {K::Failed, "bbbb", "no such session", "", "DIGEST_FAIL:ep1@bbbb on bbbb: no such session\n"},
        {K::Ambiguous, "", "", "several nodes hold 'ep1' \u2014 pick one: ep1@a, ep1@b",
         "several nodes hold 'ep1' \u2014 pick one: ep1@a, ep1@b\n"},
        {K::NotFound, "", "", "", "NO_ROUTE:ep1@bbbb \u2014 no visible instance of that endpoint on another node\n"},
        {K::Error, "", "", "broker connect: refused", "DIGEST_FAIL:ep1@bbbb: broker connect: refused\n"},
    };
    for (const auto& c : cases) {
        wansend::DigestCallOutcome answer;
        answer.kind = c.kind;
        answer.node = c.node;
        answer.detail = c.detail;
        answer.text = c.text;
        proto::StringSink out, err;
        EXPECT_EQ(digest_remote_report(answer, request("ep1@bbbb", false), out, err), 1) << c.err;
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(out.str(), "");
    }

    // A pulled digest: its body on standard output, its version on standard error.
    wansend::DigestCallOutcome done;
    done.kind = K::Done;
    done.node = "bbbb";
    done.payload = {snapshot(), 4};
    proto::StringSink out, err;
    EXPECT_EQ(digest_remote_report(done, request("ep1@bbbb", false), out, err), 0);
    EXPECT_EQ(out.str(), render_digest_text(snapshot().turns));
    EXPECT_EQ(err.str(), "DIGEST:ep1@bbbb version=4\n");
    DigestRequest json = request("ep1@bbbb", false);
    json.json = true;
    proto::StringSink json_out, json_err;
    EXPECT_EQ(digest_remote_report(done, json, json_out, json_err), 0);
    EXPECT_EQ(nlohmann::ordered_json::parse(json_out.str())["version"], 4);
    EXPECT_TRUE(json_out.str().ends_with("}\n"));
    EXPECT_EQ(json_err.str(), "");
}

// The command against a hub on a socket of its own.
class DigestCommandHub : public ::testing::Test {
  protected:
    DigestCommandHub() {
        hub = hubs::digesthub::digest_hub_new([this](std::string_view id, const live::digest::DigestOverride& over) {
            last_window = over.window_turns;
            return id == "ep1" ? snapshot() : term::Digest{};
        });
        socket = (dir.path / "digest.sock").string();
        listener.emplace(std::move(*wire::transport_listen(socket)));
        server = std::thread([this] { (void)hubs::digesthub::digest_hub_serve_on(*listener, hub); });
    }
    ~DigestCommandHub() override {
        listener->shutdown();
        server.join();
    }
    test_support::TempDir dir;
    std::string socket;
    std::optional<std::uint64_t> last_window;
    std::shared_ptr<hubs::digesthub::DigestHub> hub;
    std::optional<wire::Listener> listener;
    std::thread server;
};

TEST_F(DigestCommandHub, ASnapshotIsNarrowedByTheCursorAndAMissingDigestIsRefused) {
    DigestRequest r = request("ep1", false);
    r.last = 2;
    r.after = 21;
    proto::StringSink out, err;
    EXPECT_EQ(endpoint_digest_local(r, socket, out, err), 0) << err.str();
    EXPECT_EQ(last_window, 2u);
    EXPECT_EQ(out.str(), "\u00bb two\n  d\n\u00bb three\n");
    EXPECT_EQ(err.str(), "DIGEST:ep1 version=1\n");

    proto::StringSink none_out, none_err;
    EXPECT_EQ(endpoint_digest_local(request("ep2", false), socket, none_out, none_err), 1);
    EXPECT_EQ(none_err.str(), "NO_DIGEST:ep2 has no activity buffer (no session-log source / no records yet?)\n");

    proto::StringSink gone_out, gone_err;
    EXPECT_EQ(endpoint_digest_local(request("ep1", false), (dir.path / "none.sock").string(), gone_out, gone_err), 1);
    EXPECT_TRUE(gone_err.str().starts_with("DIGEST_FAIL:ep1: ")) << gone_err.str();
}

}  // namespace
}  // namespace vyn::cli::digest_command_test
