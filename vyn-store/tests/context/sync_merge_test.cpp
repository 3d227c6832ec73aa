// Provenance comments, version vectors and the merge of a branch that came
// from a peer, between two stores that play two nodes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "context_test_support.hpp"
#include "vyn/store/context/sync_merge.hpp"

namespace vyn::store {
namespace {

using testing::commits_on;
using testing::file_text;
using testing::last_subject;
using testing::put_file;
using testing::repo_git;
using testing::TempDir;

// Covers the chain that decides a sync: a comment on a file's first line carries a version vector,
// two vectors are compared, and the result tells whether the merge takes the incoming file, keeps
// the local one or records a conflict. The first tests check parsing and ordering alone; the later
// ones ship a branch between two real stores. This helper writes the files for them:
// entry("far:1", "role") gives a header with that vector, then "role" on the next line. The time
// is the same in all entries, so it cannot decide an outcome.
std::string entry(std::string_view vector, std::string_view body) {
    EntryProvenance p;
    p.source = ProvenanceSource::Direct;
    p.routed_at_ms = 5;
    p.vector = vector_parse(vector);
    return provenance_render(p) + "\n" + std::string(body);
}

TEST(Provenance, RenderAndParse) {
    // The vector is given as beta, alpha but rendered in key order, so equal vectors give
    // identical text.
    EntryProvenance p{std::string("n1"), 42, {{"beta", 7}, {"alpha", 3}}, ProvenanceSource::Llm};
    const std::string line = provenance_render(p);
    EXPECT_EQ(line, "<!-- vyn:source=llm vyn:routed_at_ms=42 vyn:node=n1 vyn:vector=alpha:3,beta:7 -->");
    EXPECT_EQ(provenance_parse(line + "\nbody"), p);
    // Source and time are written even at their defaults, since the parser requires both; an
    // absent node and an empty vector are left out.
    EXPECT_EQ(provenance_render(EntryProvenance{}), "<!-- vyn:source=llm vyn:routed_at_ms=0 -->");

    struct Case {
        std::string_view text;
        bool parses;
    };
    // The accepted case has outer spaces, an unknown token and the keys in reverse order. The
    // others fail on an unknown source, a missing or negative time, a missing closing mark, empty
    // text, and a header that is not on the first line.
    for (const Case& c : {Case{"  <!-- vyn:routed_at_ms=1 extra vyn:source=direct -->  ", true},
                          Case{"<!-- vyn:source=robot vyn:routed_at_ms=1 -->", false},
                          Case{"<!-- vyn:source=direct -->", false},
                          Case{"<!-- vyn:source=direct vyn:routed_at_ms=-1 -->", false},
                          Case{"<!-- vyn:source=direct vyn:routed_at_ms=1", false},
                          Case{"", false},
                          Case{"# heading\n<!-- vyn:source=direct vyn:routed_at_ms=1 -->", false}}) {
        EXPECT_EQ(provenance_parse(c.text).has_value(), c.parses) << c.text;
    }
    // A later token of a key replaces the earlier one; bad bytes do not stop the parse.
    const auto twice = provenance_parse_bytes("<!-- vyn:source=direct vyn:routed_at_ms=1 vyn:node=\xff vyn:source=llm -->");
    // The node value holds a byte that is not valid UTF-8, and the later source token must still
    // be read.
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->source, ProvenanceSource::Llm);
    // Files without a header count as having the default provenance, whose vector is empty; the
    // merge test with plain files depends on this.
    EXPECT_EQ(provenance_or_default("no comment"), EntryProvenance{});
}

TEST(Provenance, OneLineFormParsesBackExactly) {
    EntryProvenance full{std::string("n1"), 42, {{"b", 7}, {"a", 3}}, ProvenanceSource::Direct};
    EXPECT_EQ(provenance_render(full), "<!-- vyn:source=direct vyn:routed_at_ms=42 vyn:node=n1 vyn:vector=a:3,b:7 -->");
    EXPECT_EQ(provenance_parse(provenance_render(full) + "\nbody"), full);
    EntryProvenance bare{std::nullopt, 0, {}, ProvenanceSource::Llm};
    EXPECT_EQ(provenance_render(bare), "<!-- vyn:source=llm vyn:routed_at_ms=0 -->");
    // Node and vector are absent from the text, and must come back as no node and an empty vector
    // so that equality holds.
    EXPECT_EQ(provenance_parse(provenance_render(bare)), bare);

    struct Case {
        const char* text;
        std::optional<EntryProvenance> parsed;
    };
    // Damage inside the vector costs just the damaged items, while damage to source or time
    // rejects the header. In the last case "bad" has no colon, ":4" no name and "y:z" no number;
    // the space cuts "w: 5" so that w has no number; and x:2 wins over x:1. What remains is {x:2}.
    const Case cases[] = {
        {"", std::nullopt},
        {"plain text\n<!-- vyn:source=llm vyn:routed_at_ms=1 -->", std::nullopt},
        {"<!-- vyn:source=llm -->", std::nullopt},
        {"<!-- vyn:routed_at_ms=5 -->", std::nullopt},
        {"<!-- vyn:source=other vyn:routed_at_ms=5 -->", std::nullopt},
        {"<!-- vyn:source=llm vyn:routed_at_ms=-5 -->", std::nullopt},
        {"<!-- vyn:source=llm vyn:routed_at_ms=5", std::nullopt},
        {"  <!--vyn:source=direct   vyn:routed_at_ms=9 junk-->  \nrest",
         EntryProvenance{std::nullopt, 9, {}, ProvenanceSource::Direct}},
        {"<!-- vyn:source=llm vyn:routed_at_ms=1 vyn:vector=x:1,bad,:4,y:z,x:2,w: 5 -->",
         EntryProvenance{std::nullopt, 1, {{"x", 2}}, ProvenanceSource::Llm}},
    };
    for (const auto& c : cases) EXPECT_EQ(provenance_parse(c.text), c.parsed) << c.text;
}

TEST(Provenance, RoundTripsAnyHeaderAndSurvivesArbitraryBytes) {
    // The fixed seed gives the same sequence in each run, so a failure can be reproduced.
    std::mt19937_64 rng(7);
    // Built from pieces of the header syntax plus a control byte and a non-ASCII one, so random
    // strings come closer to a header than uniform bytes would.
    const std::string alphabet = "ab09:,= \n<!->vyn:source=llmdirectrouted_at_ms\x01\xff";
    for (int i = 0; i < 2000; ++i) {
        EntryProvenance h;
        h.source = rng() % 2 ? ProvenanceSource::Llm : ProvenanceSource::Direct;
        // Uses the full 64-bit range, so a parser that went through a signed or narrower type
        // would fail the round trip.
        h.routed_at_ms = rng();
        if (rng() % 2) h.node = fmt::format("{:016x}", rng());
        // Draws zero to three entries; names may repeat, in which case the later counter replaces
        // the earlier one.
        for (auto n = rng() % 4; n > 0; --n) h.vector[fmt::format("n{}", rng() % 100)] = rng();
        ASSERT_EQ(provenance_parse(provenance_render(h) + "\ntext"), h);

        std::string junk;
        for (auto n = rng() % 80; n > 0; --n) junk += alphabet[rng() % alphabet.size()];
        // For junk that does not parse, returning at all is the whole check.
        if (auto parsed = provenance_parse(junk)) {
            // Whatever reads as a header renders to one that reads the same.
            EXPECT_EQ(provenance_parse(provenance_render(*parsed)), parsed) << junk;
        }
    }
}

TEST(VersionVectors, ParseCompareBumpMerge) {
    // Spaces around names and numbers are trimmed here. "b:x", ":4" and "c" are dropped as
    // malformed, d:5 is kept, and of a:3 and a:9 the result is 9.
    EXPECT_EQ(vector_parse(" a : 3 ,b:x,:4,c,d:5,a:9"), (VersionVector{{"a", 9}, {"d", 5}}));
    EXPECT_EQ(vector_format({{"b", 1}, {"a", 2}}), "a:2,b:1");
    EXPECT_EQ(vector_format({}), "");

    struct Case {
        std::string_view a, b;
        VectorOrder order;
    };
    // A missing entry ranks below an explicit zero, so x:0 is ahead of the empty vector. For x:2
    // against x:1,y:1 the left side leads on x and lacks y, hence Concurrent. Order in the text
    // does not matter.
    for (const Case& c : {Case{"", "", VectorOrder::Equal}, Case{"x:0", "", VectorOrder::Ahead},
                          Case{"", "x:0", VectorOrder::Behind}, Case{"x:2,y:1", "x:1,y:1", VectorOrder::Ahead},
                          Case{"x:1", "x:1,y:1", VectorOrder::Behind}, Case{"x:2", "x:1,y:1", VectorOrder::Concurrent},
                          Case{"x:1,y:1", "y:1,x:1", VectorOrder::Equal}}) {
        EXPECT_EQ(vector_compare(vector_parse(c.a), vector_parse(c.b)), c.order) << c.a << " vs " << c.b;
    }
    VersionVector v{{"a", 5}};
    // The number is a floor, not a step: a is already 5, so asking for 3 leaves 5, while the
    // absent b becomes 2.
    EXPECT_EQ(vector_bump(v, "a", 3), 5u);
    EXPECT_EQ(vector_bump(v, "b", 2), 2u);
    // Takes the larger counter for each name and keeps names found on one side: a is max(1, 3) =
    // 3, with b:4 and c:1 carried over.
    EXPECT_EQ(vector_merge(vector_parse("a:1,b:4"), vector_parse("a:3,c:1")), vector_parse("a:3,b:4,c:1"));

    // With no local version there is nothing to compare, so the incoming file is taken even
    // without a vector of its own.
    EXPECT_EQ(merge_decision_for(std::nullopt, EntryProvenance{}), MergeDecision::TakeIncoming);
}

TEST(SyncKeys, WorktreesOfKeysStayUnderTheRoot) {
    const Path root = "/r";
    EXPECT_EQ(context_worktree_for_key(root, "a-x").value(), Path("/r/agents/x"));
    EXPECT_EQ(context_worktree_for_key(root, "p-y").value(), Path("/r/projects/y"));
    // No known prefix, an empty id, a climb out of the root, a nested path and an unknown prefix.
    // Keys come from a peer, so the id has to be checked before it is joined to a path.
    for (std::string_view bad : {"main", "a-", "a-../../etc", "p-a/b", "b-x"}) {
        const auto refused = context_worktree_for_key(root, bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().text(), fmt::format("not a context branch: {}", bad));
    }
    // The first known path in ascending order whose flattened form leads the name.
    EXPECT_EQ(conflict_origin_path("a_b.md.12345678.md", {"a_b.md", "a/b.md", "z"}), "a/b.md");
    // No known path flattens to a start of the name, so the result is empty and no origin is
    // guessed.
    EXPECT_FALSE(conflict_origin_path("zz.1.md", {"a"}));
}

// Node "far" writes; its branches travel to node "near" by bundle.
class SyncMergeTest : public ::testing::Test {
  protected:
    // Declared first because both stores open below it. Each has its own root and repository, so
    // commits reach near just through sync().
    TempDir tmp;
    ContextStore far = context_store_open(tmp.path() / "far/tracked").value();
    ContextStore near = context_store_open(tmp.path() / "near/tracked").value();
    Path far_wt = far.root / "agents/ana";
    Path near_wt = near.root / "agents/ana";

    void far_commit(const std::vector<std::pair<std::string, std::string>>& files) {
        // Creates ana's branch and worktree on far at the first call and is harmless later.
        ASSERT_TRUE(context_live_role_path(far, "ana"));
        for (const auto& [rel, text] : files)
            put_file(far_wt / rel, text);
        ASSERT_TRUE(context_commit_agent(far, "ana", "far edit").value());
    }
    // Has no call that creates the worktree, so a sync() must have created it on near beforehand.
    // As with far_commit, at least one file must really change or the assertion fails.
    void near_commit(const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [rel, text] : files)
            put_file(near_wt / rel, text);
        ASSERT_TRUE(context_commit_agent(near, "ana", "near edit").value());
    }
    // Ships far's branch and merges it on near.
    MergeOutcome sync() {
        const Path bundle = tmp.path() / "ship.bundle";
        // The same file name is used for each round, so the previous bundle is removed before a
        // new one is written.
        std::filesystem::remove(bundle);
        EXPECT_EQ(branch_store_create_bundle(far.branches, bundle, {{"a-ana", std::nullopt}}).value().size(), 1u);
        // Importing brings the commits into near's repository and reports the tip for each branch
        // key; the merge then works from that commit id.
        const auto tips = branch_store_import_bundle(near.branches, bundle).value();
        auto merged = sync_merge_incoming(near, "a-ana", tips.at("a-ana"));
        EXPECT_TRUE(merged) << merged.error().text();
        // The failed expectation above does not stop the helper, so an error yields an empty
        // outcome and the caller's checks go on without reading a missing value.
        return merged.value_or(MergeOutcome{});
    }
    std::string near_tip() { return repo_git(near.branches, {"rev-parse", "a-ana"}); }
};

TEST_F(SyncMergeTest, NewBranchIsCreatedThenRepeatsChangeNothing) {
    // One file with a header and one without: on a new branch both are taken alike.
    far_commit({{"live-role.md", entry("far:1", "role")}, {"notes/n.md", "n"}});
    const auto first = sync();
    EXPECT_TRUE(first.created);
    EXPECT_EQ(first.taken, (std::vector<std::string>{"live-role.md", "notes/n.md"}));
    // No commit is reported because near adopts far's history as it is, with no merge commit of
    // its own.
    EXPECT_FALSE(first.commit);
    EXPECT_EQ(file_text(near_wt / "notes/n.md"), "n");

    const std::string tip = near_tip();
    const auto again = sync();
    EXPECT_FALSE(again.created);
    // The same tip arrives again, so all three lists are empty and the branch does not move.
    EXPECT_TRUE(again.taken.empty() && again.kept_local.empty() && again.conflicts.empty());
    EXPECT_EQ(near_tip(), tip);

    // An older tip of far's (an ancestor of near's) changes nothing either.
    near_commit({{"local.md", "l"}});
    // Near now has a commit that far lacks, so the tip shipped next is an ancestor of near's.
    // Merging it must not add a commit.
    const std::string ahead = near_tip();
    EXPECT_TRUE(sync().taken.empty());
    EXPECT_EQ(near_tip(), ahead);
}

TEST_F(SyncMergeTest, NewerVersionsFastForward) {
    far_commit({{"live-role.md", entry("far:1", "v1")}});
    sync();
    // Far moves to far:2 while near has made no commit of its own, which allows a fast-forward.
    far_commit({{"live-role.md", entry("far:2", "v2")}, {"added.md", "new"}});
    const auto out = sync();
    EXPECT_EQ(out.taken, (std::vector<std::string>{"added.md", "live-role.md"}));
    EXPECT_FALSE(out.commit);
    // Equal commit ids prove the fast-forward: a merge commit would have given near a different
    // tip.
    EXPECT_EQ(near_tip(), repo_git(far.branches, {"rev-parse", "a-ana"}));
    EXPECT_EQ(file_text(near_wt / "live-role.md"), entry("far:2", "v2"));
}

TEST_F(SyncMergeTest, EachFileIsTakenKeptOrKeptAsConflict) {
    // The common base. After the next sync both nodes hold these five files, and the edits below
    // make them diverge in one way per file.
    far_commit({{"ahead.md", entry("far:1", "a1")},
                {"behind.md", entry("far:1", "b1")},
                {"both.md", entry("far:1", "c1")},
                {"plain.md", "p1"},
                {"same.md", "same"}});
    sync();
    // Near adds its own counter on top of far:1, which records that these versions were written
    // with far's first version known.
    near_commit({{"behind.md", entry("far:1,near:1", "b-near")},
                 {"both.md", entry("far:1,near:1", "c-near")},
                 {"plain.md", "p-near"},
                 {"mine.md", "only here"}});
    // Sets up the outcomes. ahead.md goes from far:1 to far:2 while near did not edit it.
    // behind.md keeps far:1, which near's far:1,near:1 already covers, though its text changed.
    // both.md has far:2 against far:1,near:1, and neither covers the other.
    far_commit({{"ahead.md", entry("far:2", "a2")},
                {"behind.md", entry("far:1", "b1 touched")},
                {"both.md", entry("far:2", "c-far")},
                {"plain.md", "p-far"}});
    const std::string local = near_tip();
    const std::string incoming = repo_git(far.branches, {"rev-parse", "a-ana"});

    const auto out = sync();
    EXPECT_EQ(out.taken, (std::vector<std::string>{"ahead.md"}));
    EXPECT_EQ(out.kept_local, (std::vector<std::string>{"behind.md"}));
    // plain.md has no headers, so both vectors are empty and equal; with differing texts that
    // cannot be settled, and it counts as a conflict. same.md and mine.md appear in none of the
    // lists, as neither side's change has to be weighed against the other.
    EXPECT_EQ(out.conflicts, (std::vector<std::string>{"both.md", "plain.md"}));
    ASSERT_TRUE(out.commit);
    EXPECT_EQ(file_text(near_wt / "ahead.md"), entry("far:2", "a2"));
    // In a conflict the local text stays in place and the incoming text goes to a copy, so neither
    // version is lost.
    EXPECT_EQ(file_text(near_wt / "both.md"), entry("far:1,near:1", "c-near"));
    EXPECT_EQ(file_text(near_wt / "plain.md"), "p-near");
    EXPECT_EQ(file_text(near_wt / "mine.md"), "only here");
    const Path copy = near_wt / ".conflicts" / ("both.md." + content_short_hash(entry("far:2", "c-far")) + ".md");
    EXPECT_EQ(file_text(copy), entry("far:2", "c-far"));
    EXPECT_EQ(context_list_conflicts(near_wt, "plain.md").size(), 1u);

    // Two parents: the local line (the conflict commits on top of the old tip) and the incoming tip.
    EXPECT_EQ(near_tip(), *out.commit);
    const std::string parents = repo_git(near.branches, {"log", "-1", "--format=%P", "a-ana"});
    // Two 40-digit commit ids and the space between them: 40 + 1 + 40 = 81. The second id
    // therefore starts at offset 41.
    ASSERT_EQ(parents.size(), 81u);
    EXPECT_EQ(parents.substr(41), incoming);
    // Tested as an ancestor and not for equality, because the conflict copies are committed on the
    // old tip before the merge commit is made.
    EXPECT_TRUE(branch_store_is_ancestor(near.branches, local, parents.substr(0, 40)).value());
    EXPECT_EQ(last_subject(near.branches, "a-ana"), "sync merge a-ana <- " + incoming.substr(0, 8));
    // The worktree is clean: everything written is in the merge commit.
    EXPECT_EQ(repo_git(near.branches, {"-C", near_wt.string(), "status", "--porcelain"}), "");
}

TEST_F(SyncMergeTest, ATakenVersionRetiresTheConflictCopiesItSupersedes) {
    far_commit({{"n.md", entry("far:1", "base")}});
    sync();
    // Near's version knows far:1 but not the far:2 written next, so the first merge must record a
    // conflict.
    near_commit({{"n.md", entry("far:1,near:1", "near")}, {"keep.md", entry("near:1", "k")}});
    far_commit({{"n.md", entry("far:2", "far2")}});
    ASSERT_EQ(sync().conflicts, (std::vector<std::string>{"n.md"}));
    // A concurrent record of another path stays; one the taken version is ahead of goes.
    ASSERT_TRUE(context_record_conflict(near, near_wt, "n.md", entry("zed:1", "unrelated")));
    // One copy holds far:2 from the merge, the other zed:1 recorded by hand.
    ASSERT_EQ(context_list_conflicts(near_wt, "n.md").size(), 2u);

    // far:3,near:1 is ahead of near's far:1,near:1, so it is taken. It is also ahead of the copy
    // with far:2, which is thereby settled, but concurrent with zed:1, which it knows nothing
    // about.
    far_commit({{"n.md", entry("far:3,near:1", "far3")}, {"keep.md", entry("near:1", "k")}});
    const auto out = sync();
    EXPECT_EQ(out.taken.front(), "n.md");
    EXPECT_EQ(file_text(near_wt / "n.md"), entry("far:3,near:1", "far3"));
    const auto left = context_list_conflicts(near_wt, "n.md");
    // A retired copy has to disappear from the list, and the concurrent one must keep its text.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(file_text(left[0]), entry("zed:1", "unrelated"));
}

TEST_F(SyncMergeTest, IncomingConflictCopiesTravelUnlessTheLocalEntrySupersedesThem) {
    far_commit({{"n.md", entry("far:1", "base")}});
    sync();
    near_commit({{"n.md", entry("far:1,near:1", "near")}});
    // Near's far:1,near:1 already covers far:1, so this copy has nothing new to offer there, while
    // zz:5 below is unknown to near.
    const std::string old_copy = entry("far:1", "older");
    const std::string other_copy = entry("zz:5", "elsewhere");
    // Recording commits the copies on far's branch, so they arrive at near as ordinary files of
    // the incoming tip.
    ASSERT_TRUE(context_record_conflict(far, far_wt, "n.md", old_copy));
    ASSERT_TRUE(context_record_conflict(far, far_wt, "n.md", other_copy));

    const auto out = sync();
    const std::string old_name = ".conflicts/n.md." + content_short_hash(old_copy) + ".md";
    const std::string other_name = ".conflicts/n.md." + content_short_hash(other_copy) + ".md";
    // The superseded copy is reported as kept local although no such file exists on near: the
    // decision was made against n.md, the entry it belongs to.
    EXPECT_TRUE(std::ranges::find(out.kept_local, old_name) != out.kept_local.end());
    EXPECT_EQ(out.taken, std::vector<std::string>{other_name});
    EXPECT_FALSE(std::filesystem::exists(near_wt / old_name));
    EXPECT_EQ(file_text(near_wt / other_name), other_copy);
    // The copies must not affect the entry itself; near's newer text stays.
    EXPECT_EQ(file_text(near_wt / "n.md"), entry("far:1,near:1", "near"));
}

TEST_F(SyncMergeTest, IncomingFilesNeverWriteThroughALocalSymlink) {
    far_commit({{"seed.md", "s"}});
    sync();
    const Path outside = tmp.path() / "outside";
    std::filesystem::create_directories(outside);
    // The parent directory of the incoming notes/evil.md is a link on near, so a plain write would
    // put the payload in outside.
    std::filesystem::create_symlink(outside, near_wt / "notes");
    // A commit of near's own makes the histories diverge, which rules out a fast-forward and
    // forces a real merge.
    near_commit({{"other.md", entry("near:1", "x")}});
    far_commit({{"notes/evil.md", "payload"}, {"other.md", entry("far:1", "y")}});
    const auto out = sync();
    // Checks both the effect and the report: nothing reached the link's target, and the file is
    // not claimed as taken.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_TRUE(std::ranges::find(out.taken, "notes/evil.md") == out.taken.end());
}

TEST(SyncMergeKeys, ANonContextKeyTouchesNothing) {
    TempDir tmp;
    const ContextStore store = context_store_open(tmp.path() / "tracked").value();
    // "abc" is no commit of this empty repository either, so the invalid_argument below shows that
    // the key is checked first.
    const auto refused = sync_merge_incoming(store, "main", "abc");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(std::errc::invalid_argument));
    // Without a pattern, for-each-ref lists refs of every kind, so an empty answer means that
    // neither a branch nor a helper ref was left behind.
    EXPECT_EQ(repo_git(store.branches, {"for-each-ref"}), "");
}

}  // namespace
}  // namespace vyn::store
