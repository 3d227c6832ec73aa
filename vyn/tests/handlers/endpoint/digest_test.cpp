// `vyn endpoint digest`: narrowing a snapshot to what is newer than a cursor,
// the endpoint part of a qualified target, and the refusals made before any
// daemon is asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/cli/handlers/endpoint/digest.hpp"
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
        {request("ep1", false), 1, "NOT_BUILT: "},
        {request("ep1@n1", false), 1, "NOT_BUILT: "},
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

}  // namespace
}  // namespace vyn::cli::digest_command_test
