// `vyn endpoint fork`: how each answer of the cross-node member and of the
// same-node fork is told, the new id refused before any node is asked, and,
// in a temporary home with the real seams, a same-id fork, a remote
// --delete-source that forks nothing, a qualified source that is not ours,
// and a local --delete-source that removes the source without following a
// link planted in it, and a running source that is not deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vyn/cli/handlers/endpoint/fork.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::fork_command_test {
namespace {

namespace fs = std::filesystem;
using hubs::livehost::ForkResult;
using net::wire::ForkOutcome;
using RK = wansend::ForkRemoteOutcome::Kind;

// Sixty-four characters, 8 plus 56. The messages show only the first eight and an ellipsis, as in
// "b0b0b0b0…".
const std::string node_b = std::string("b0b0b0b0") + std::string(56, '1');

// Builds an answer with only its kind and node set; a test fills in word, detail or text where the
// message for that kind uses them.
wansend::ForkRemoteOutcome remote(RK kind, std::string node = {}) {
    wansend::ForkRemoteOutcome out;
    out.kind = kind;
    out.node = std::move(node);
    return out;
}

// Seams that record what was asked of them.
struct Scripted {
    // Local by default, so an unscripted run goes on to the same-node fork and succeeds there.
    wansend::ForkRemoteOutcome attempt = remote(RK::Local);
    ForkResult local{ForkOutcome::Forked, ""};
    int attempts = 0;
    // One entry per call, with the arguments joined by spaces, such as "ep1 ep2 lab 1700", so a
    // single comparison checks both the number of calls and what each was given.
    std::vector<std::string> local_calls;

    // The lambdas capture this, so the Scripted object must outlive the seams it hands out and
    // must not be moved while they are in use.
    ForkSeams seams() {
        ForkSeams s;
        s.remote_fork_attempt = [this](const wansend::ForkFields&) {
            ++attempts;
            return attempt;
        };
        s.livehost_fork = [this](std::string_view source, std::string_view new_id, std::string_view subnet,
                                 std::uint64_t started) {
            local_calls.push_back(fmt::format("{} {} {} {}", source, new_id, subnet, started));
            return local;
        };
        // The scripted livehost_fork never opens a context. Returning an error means that any path
        // which did would fail instead of reaching a real store.
        s.open_context = []() -> std::expected<hubs::livehost::ForkContextArm, std::string> {
            return std::unexpected(std::string("unused"));
        };
        // A fixed time, seen again as the fourth word of a recorded local call.
        s.now_s = [] { return std::uint64_t{1700}; };
        return s;
    }
};

// What a user would get from one run: the exit code and the error text.
struct Told {
    int code;
    std::string err;
};
// Scripted and real seams both go through here. The sink collects the text in memory, so stderr
// need not be captured.
Told run(const ForkRequest& request, const ForkSeams& seams) {
    proto::StringSink err;
    const int code = endpoint_fork_command(request, seams, err);
    return {code, err.str()};
}

// These kinds settle the matter by themselves: whatever the other node answered, or failed to
// answer, the command must not fall back to a fork on this node.
TEST(ForkCommand, EachRemoteAnswerIsToldAndNothingIsForkedHere) {
    // A refusal with a detail is told as "taken: x exists…", while the bare one further down ends
    // after its word, with no dangling colon.
    auto refused = remote(RK::Refused, node_b);
    refused.word = "taken";
    // Only the escape byte is replaced, by U+FFFD; the printable "[2J" after it stays, which
    // leaves it visible but without effect on a terminal.
    refused.detail = "x exists\x1b[2J";
    auto refused_bare = remote(RK::Refused, node_b);
    refused_bare.word = "no_subnet";
    // The text of an Ambiguous answer is already the whole message and is printed with just a
    // newline added, whereas a Failed text gets the prefix "FORK_FAIL:ep9: ".
    auto ambiguous = remote(RK::Ambiguous);
    ambiguous.text = "several nodes hold 'ep9' \u2014 pick one: ep9@Bee, ep9@Dee";
    auto failed = remote(RK::Failed);
    failed.text = "no dialable address for b0b0";
    struct Case {
        wansend::ForkRemoteOutcome attempt;
        int code;
        std::string err;
    };
    // Only Forked exits with 0. The NoReply and TimedOut messages say that nothing is confirmed,
    // not that nothing happened, because this node cannot tell what the peer did before it went
    // silent.
    const std::vector<Case> cases{
        {remote(RK::Forked, node_b), 0,
         "FORKED:ep9 -> x on b0b0b0b0\u2026 (home=lab, copied-then-independent)\n"},
        // The peer's own words are shown, never its control characters.
        {refused, 1, "FORK_REFUSED:ep9 on b0b0b0b0\u2026 \u2014 taken: x exists\uFFFD[2J\n"},
        {refused_bare, 1, "FORK_REFUSED:ep9 on b0b0b0b0\u2026 \u2014 no_subnet\n"},
        {remote(RK::NoReply, node_b), 1,
         "FORK_UNCONFIRMED:ep9 on b0b0b0b0\u2026 \u2014 no answer. Either that node does not know this verb "
         "yet, "
         "or it did not admit this node for FORK. Nothing is confirmed forked.\n"},
        {remote(RK::TimedOut, node_b), 1,
         "FORK_PEER_SILENT:ep9 on b0b0b0b0\u2026 \u2014 that node accepted the request and never answered "
         "within "
         "the reply budget; it may be wedged or overloaded. Nothing is confirmed forked.\n"},
        {remote(RK::DeleteSourceRemote, node_b), 1,
         "REMOTE_FORK_NO_DELETE:ep9 lives on b0b0b0b0\u2026 \u2014 a fork across nodes never deletes the "
         "source, "
         "so --delete-source cannot be honoured here. NOTHING was forked and NOTHING was deleted.\n"
         "  re-run without --delete-source to fork it, or delete the source from the node that holds it\n"},
        {ambiguous, 1, "several nodes hold 'ep9' \u2014 pick one: ep9@Bee, ep9@Dee\n"},
        {failed, 1, "FORK_FAIL:ep9: no dialable address for b0b0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        Scripted scripted;
        scripted.attempt = c.attempt;
        // The request does not ask for deletion, not even in the DeleteSourceRemote row: the
        // command tells what the seam answered and does not work the case out again from the
        // request.
        const auto told = run(ForkRequest{"ep9", "x", "lab", false}, scripted.seams());
        EXPECT_EQ(told.code, c.code);
        EXPECT_EQ(told.err, c.err);
        EXPECT_TRUE(scripted.local_calls.empty());
    }
}

// Covers the second half of the command, where the answer comes from the fork on this node and the
// message is built from its outcome and detail.
TEST(ForkCommand, EachSameNodeResultIsToldWithItsExitCode) {
    struct Case {
        ForkResult result;
        int code;
        std::string err;
    };
    // BadRequest has two exit codes: an id that is well formed but equal to the source gives 1,
    // while a detail starting "invalid new id: " gives 2. NoSource and NoSubnet carry no detail
    // and get fixed text, naming the source and the subnet; Taken names the new id.
    const std::vector<Case> cases{
        {{ForkOutcome::Forked, ""}, 0, "FORKED:ep1 -> ep2 (home=lab, copied-then-independent)\n"},
        {{ForkOutcome::NoSource, ""},
         1,
         "NO_SOURCE:ep1 \u2014 not on this node, and no node in view holds it\n"},
        {{ForkOutcome::Taken, "a perch already holds this id on this node"},
         1,
         "TAKEN:ep2 \u2014 a perch already holds this id on this node\n"},
        {{ForkOutcome::NoSubnet, ""},
         1,
         "NO_SUBNET:lab \u2014 this node is not a member; the fork's home must be held\n"},
        {{ForkOutcome::BadRequest, "a same-node fork needs a new id (one perch per name per node)"},
         1,
         "BAD_FORK:ep1 -> ep2: a same-node fork needs a new id (one perch per name per node)\n"},
        {{ForkOutcome::BadRequest, "invalid new id: too long"},
         2,
         "BAD_FORK:ep1 -> ep2: invalid new id: too long\n"},
        {{ForkOutcome::Failed, "context store: locked"}, 1, "FORK_FAIL:context store: locked\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // NoSource from the remote attempt is not final. Like Local it leads to the same-node
        // fork, whose result alone decides the message and the code.
        for (const RK settled : {RK::Local, RK::NoSource}) {
            // Made afresh on each pass, so that local_calls can be compared with exactly one
            // entry.
            Scripted scripted;
            scripted.attempt = remote(settled);
            scripted.local = c.result;
            const auto told = run(ForkRequest{"ep1", "ep2", "lab", false}, scripted.seams());
            EXPECT_EQ(told.code, c.code);
            EXPECT_EQ(told.err, c.err);
            EXPECT_EQ(scripted.local_calls, std::vector<std::string>{"ep1 ep2 lab 1700"});
        }
    }
}

TEST(ForkCommand, AnInvalidNewIdIsRefusedBeforeAnyNodeIsAsked) {
    // An empty id, a path separator, the character that separates a name from its node, and 65
    // characters, which is over the length limit.
    for (const std::string& new_id : std::vector<std::string>{"", "a/b", "x@node", std::string(65, 'n')}) {
        SCOPED_TRACE(new_id);
        Scripted scripted;
        // The source names another node and deletion is asked for, so both would call for a remote
        // answer; the zero attempts below show that the new id is checked first.
        const auto told = run(ForkRequest{"ep9@b0b0", new_id, "lab", true}, scripted.seams());
        EXPECT_EQ(told.code, 2);
        // The reason after this prefix differs from id to id, so only the common start is
        // compared.
        EXPECT_THAT(told.err, ::testing::StartsWith("BAD_FORK:ep9@b0b0 -> " + new_id + ": invalid new id: "));
        EXPECT_EQ(scripted.attempts, 0);
        EXPECT_TRUE(scripted.local_calls.empty());
    }
}

// A home holding subnet "lab", this node's ep1 and another node's ep9.
class ForkHome : public ::testing::Test {
  protected:
    // VYN_HOME already points at the temporary home when this runs, as members are built before
    // SetUp. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        store::SubnetStore subnets;
        store::SubnetRecord lab;
        lab.name = "lab";
        lab.seed_hex = std::string(64, 'a');
        lab.created = "2026-01-01T00:00:00Z";
        subnets.subnets.push_back(lab);
        ASSERT_TRUE(store::subnet_store_write(subnets, store::subnet_path_in(home_.path)));

        ASSERT_TRUE(store::create_private_dirs(ep1_));
        auto record = store::info_json_new("ep1", "1", 42, "s-ep1", "running");
        record.adapter = "tool1";
        // Status, not the state "running" given above, decides whether a source may be deleted:
        // the tests that delete ep1 need it offline.
        record.status = "offline";
        ASSERT_TRUE(store::info_write_locked(ep1_, record));
        // The marker and the registry row are the traces of a perch outside its record; the
        // refusal tests check that both survive.
        std::ofstream(store::ready_marker_in(ep1_)) << "127.0.0.1:1\n";
        ASSERT_TRUE(store::registry_insert("ep1", "127.0.0.1:1", 42, root()));

        // A newly generated key gives a well-formed node id that is not this node's, so ep9 can
        // only be resolved as held elsewhere.
        node_b_ = proto::public_key_hex(proto::signing_key_public(proto::signing_key_generate()));
        net::registry::SubnetRegistry registry;
        net::registry::Instance on_b;
        on_b.node = node_b_;
        registry.by_id["ep9"] = {on_b};
        fs::create_directories(store::registry_dir_in(home_.path));
        // The file is named after the subnet, so that a fork with home "lab" finds ep9 on the
        // other node.
        std::ofstream(store::registry_dir_in(home_.path) / "lab.json")
            << net::registry::subnet_registry_file_text(registry);
    }
    fs::path root() const { return store::endpoint_root_dir_in(home_.path); }
    // Uses the real seams and always asks for home "lab"; a test that needs another subnet calls
    // run directly.
    Told fork(std::string source, std::string new_id, bool delete_source) {
        return run(ForkRequest{source, new_id, "lab", delete_source}, fork_seams_default());
    }

    // The order of these members matters. The directories must exist before the variables and ep1_
    // take their paths, and destruction in reverse restores the environment before the directories
    // are removed.
    test_support::TempDir home_;
    test_support::TempDir runtime_;
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
    test_support::ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.path.c_str()};
    fs::path ep1_ = store::endpoint_root_dir_in(home_.path) / "ep1";
    std::string node_b_;
};

// Each request asks for deletion and each is refused, so the checks at the end cover all of them
// together: no new perch, and ep1 with its record, marker and registry row intact.
TEST_F(ForkHome, RefusedForksTouchNothing) {
    auto told = fork("ep1", "ep1", true);
    EXPECT_EQ(told.code, 1);
    EXPECT_EQ(told.err,
              "BAD_FORK:ep1 -> ep1: a same-node fork needs a new id (one perch per name per node)\n");

    // Eight digits of the node id are enough to name the node, and the message repeats the source
    // as it was typed, qualifier included.
    const std::string at_b = "ep9@" + node_b_.substr(0, 8);
    told = fork(at_b, "x", true);
    EXPECT_EQ(told.code, 1);
    EXPECT_THAT(told.err, ::testing::StartsWith("REMOTE_FORK_NO_DELETE:" + at_b + " lives on " +
                                                node_b_.substr(0, 8) + "\u2026 \u2014 "));
    EXPECT_THAT(told.err,
                ::testing::EndsWith(
                    "\n  re-run without --delete-source to fork it, or delete the source from the node "
                    "that holds it\n"));

    // ep1 named on the other node, which does not hold it: that is not this
    // node's ep1, so nothing here is forked or deleted.
    told = fork("ep1@" + node_b_.substr(0, 8), "x", true);
    EXPECT_EQ(told.code, 1);
    EXPECT_EQ(told.err, "NO_SOURCE:ep1@" + node_b_.substr(0, 8) +
                            " \u2014 not on this node, and no node in view holds it\n");

    told = run(ForkRequest{"ep1", "x", "elsewhere", true}, fork_seams_default());
    EXPECT_EQ(told.err,
              "NO_SUBNET:elsewhere \u2014 this node is not a member; the fork's home must be held\n");

    EXPECT_FALSE(fs::exists(root() / "x"));
    EXPECT_TRUE(store::info_read(ep1_));
    EXPECT_TRUE(fs::exists(store::ready_marker_in(ep1_)));
    EXPECT_EQ(store::registry_lookup_address("ep1", root()), "127.0.0.1:1");
}

TEST_F(ForkHome, DeleteSourceRemovesTheSourceAfterTheForkAndFollowsNoLink) {
    test_support::TempDir outside;
    const fs::path kept = outside.path / "kept.txt";
    std::ofstream(kept) << "not the endpoint's";
    // One link to a directory and one to a file: a recursive delete that followed either would
    // destroy kept.txt outside the home.
    fs::create_directory_symlink(outside.path, ep1_ / "linked");
    fs::create_symlink(kept, ep1_ / "kept-link");

    const auto told = fork("ep1", "ep2", true);
    EXPECT_EQ(told.code, 0) << told.err;
    // The deletion is told before the fork, so the final line is still the outcome of the command.
    EXPECT_EQ(told.err, "SOURCE_DELETED:ep1\nFORKED:ep1 -> ep2 (home=lab, copied-then-independent)\n");

    // symlink_status looks at the entry itself, so a link left behind would be seen even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ep1_)));
    EXPECT_EQ(store::registry_lookup_address("ep1", root()), std::nullopt);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(outside.path));
    const auto record = store::info_read(root() / "ep2");
    ASSERT_TRUE(record);
    // The new perch is not a plain copy: its state is ready_agent where the source had "running",
    // while the adapter is carried over and the home is the one requested.
    EXPECT_EQ(record->state, "ready_agent");
    EXPECT_EQ(record->adapter, "tool1");
    EXPECT_EQ(record->home_subnet, "lab");

    // A perch that is itself a link: the link goes, the directory it names stays.
    const fs::path elsewhere = outside.path / "ep5";
    ASSERT_TRUE(store::create_private_dirs(elsewhere));
    auto ep5 = store::info_json_new("ep5", "1", 42, "", "running");
    // Offline again, or the deletion would be refused as for a running source.
    ep5.status = "offline";
    ASSERT_TRUE(store::info_write_locked(elsewhere, ep5));
    fs::create_directory_symlink(elsewhere, root() / "ep5");
    const auto linked = fork("ep5", "ep6", true);
    EXPECT_EQ(linked.code, 0) << linked.err;
    EXPECT_EQ(linked.err, "SOURCE_DELETED:ep5\nFORKED:ep5 -> ep6 (home=lab, copied-then-independent)\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "ep5")));
    // Reads through the real path, showing that the record behind the removed link is still there.
    EXPECT_TRUE(store::info_read(elsewhere));

    // Forking it again finds nothing to fork.
    const auto again = fork("ep1", "ep3", true);
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err, "NO_SOURCE:ep1 \u2014 not on this node, and no node in view holds it\n");
}

// A source whose session still runs (or is starting) keeps its perch: the
// refusal comes before the fork, so nothing is half done. Without
// --delete-source the same source forks.
TEST_F(ForkHome, ARunningSourceIsNotDeletedAndNothingIsForked) {
    for (const char* status : {"online", "unbound"}) {
        SCOPED_TRACE(status);
        // Read again on each pass and changed only in its status, so nothing else can explain the
        // refusal.
        auto record = store::info_read(ep1_);
        ASSERT_TRUE(record);
        record->status = status;
        ASSERT_TRUE(store::info_write_locked(ep1_, *record));

        const auto told = fork("ep1", "ep2", true);
        EXPECT_EQ(told.code, 1);
        EXPECT_EQ(told.err,
                  "DELETE_SOURCE_RUNNING:ep1 \u2014 it is still running; stop it first (vyn endpoint stop ep1). "
                  "NOTHING was forked and NOTHING was deleted.\n");
        EXPECT_FALSE(fs::exists(root() / "ep2"));
        EXPECT_TRUE(fs::exists(store::ready_marker_in(ep1_)));
        EXPECT_EQ(store::registry_lookup_address("ep1", root()), "127.0.0.1:1");
    }
    // The source is still "unbound" from the last pass. Success also shows that the refused
    // attempts left no ep2, since an id already held would be answered with TAKEN.
    const auto kept = fork("ep1", "ep2", false);
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_TRUE(store::info_read(ep1_));
}

}  // namespace
}  // namespace vyn::cli::fork_command_test
