// How an endpoint's projects are derived: the order of the evidence, the
// working-directory cache and its keys, and the tree scans of project branches.
#include "vyn/store/project/project_derive.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "context/context_test_support.hpp"
#include "vyn/store/context/context_store.hpp"

namespace vyn::store {
namespace {

using testing::put_file;
using testing::TempDir;

// Directories under /work/<name>/... belong to project <name>; others to none.
ProjectIdentity fake_identity(const Path& dir) {
    const std::string text = dir.generic_string();
    if (!text.starts_with("/work/")) return {};
    const std::string rest = text.substr(6);
    // The name is the text up to the next slash: "/work/b/x" leaves "b/x", the slash is at 1, and
    // the name is "b". For "/work/b" the search finds no slash and substr takes the whole rest.
    const std::string name = rest.substr(0, rest.find('/'));
    return {name, "Project " + name};
}

// Every entry carries the same session id, so only the directory and the position in the list tell
// sessions apart. nullopt makes a session without a directory.
SessionEntry session_in(std::optional<std::string> cwd) {
    SessionEntry e;
    e.session_id = "s";
    e.cwd = std::move(cwd);
    return e;
}

// Each case lists the evidence and the refs expected from it, in order. A project met twice keeps
// the source that named it first, so "p1" found through a session stays "session-cwd" although the
// context names it too.
TEST(EndpointRefs, EvidenceOrderAndDeduplication) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> sessions;  // file order
        std::optional<std::string> origin;
        std::vector<std::string> context;
        std::vector<std::pair<std::string, std::string>> refs;  // (id, source)
    };
    const std::vector<Case> cases{
        {"latest session first, then origin", {"/work/b/x", "/work/b/y"}, "/work/a/z", {},
         {{"b", "session-cwd"}, {"a", "origin-cwd"}}},
        {"one project once, from the latest session", {"/work/a/x", "/work/a/x"}, "/work/a/other", {},
         {{"a", "session-cwd"}}},
        {"inside home and no project are skipped, context follows", {"/home/h/inside", std::nullopt}, "/tmp/none",
         {"p1", "p2", "p1"}, {{"p1", "context-recency"}, {"p2", "context-recency"}}},
        {"context already met by a directory", {"/work/p1/x"}, std::nullopt, {"p1"}, {{"p1", "session-cwd"}}},
        {"no evidence", {}, std::nullopt, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SessionEntry> sessions;
        for (const auto& cwd : c.sessions)
            sessions.push_back(session_in(cwd));
        // A new cache for each case, so no case is answered from directories looked up by an
        // earlier one.
        CwdProjectCache cache;
        CwdLookupTally tally{cache, 0, 0, 0, fake_identity};
        const auto refs = derive_endpoint_refs(sessions, c.origin, c.context, "/home/h", tally);
        std::vector<std::pair<std::string, std::string>> got;
        // A ref without a source becomes "" here, so it shows up as a mismatch in the comparison
        // instead of throwing.
        for (const auto& r : refs)
            got.emplace_back(r.id, r.source.value_or(""));
        EXPECT_EQ(got, c.refs);
        const auto entry = endpoint_project_from_refs(refs, 9);
        EXPECT_EQ(entry.updated_ms, 9u);
        // The endpoint's own project is the first ref, so the order checked above also decides
        // this field. With no refs it stays empty.
        EXPECT_EQ(entry.project_id, c.refs.empty() ? std::nullopt : std::optional(c.refs[0].first));
        // A ref taken from the context has only an id behind it: no directory, and the id stands
        // in as the display name.
        if (!refs.empty() && refs[0].source == "context-recency") {
            EXPECT_EQ(refs[0].dir, "");
            EXPECT_EQ(refs[0].display, refs[0].id);
        }
    }
}

// A cached answer holds while the git config governing the directory is unchanged. The ids
// returned show whether an answer was stored or newly derived.
TEST(CwdCache, HitsUntilTheGoverningConfigChangesOrTheKeyIsEvicted) {
    TempDir tmp;
    const Path repo = tmp.path() / "repo";
    const Path sub = repo / "src/deep";
    std::filesystem::create_directories(sub);
    put_file(repo / ".git/config", "[core]\n");
    // The probe climbs from src/deep through src to the repository that holds .git/config.
    EXPECT_EQ(git_config_probe(sub), repo / ".git/config");
    const Path linked = tmp.path() / "linked";
    put_file(linked / ".git", "gitdir: elsewhere\n");
    // Where .git is a file, that file itself is the answer and its gitdir line is not followed.
    // The folder "x" was never created, so the starting directory need not exist.
    EXPECT_EQ(git_config_probe(linked / "x"), linked / ".git");

    CwdProjectCache cache;
    int derived = 0;
    // Each derivation returns a new id, p1, then p2 and so on. A repeated id therefore proves a
    // hit, and the next number proves a new derivation.
    CwdLookupTally tally{cache, 0, 0, 0, [&](const Path&) {
                             ++derived;
                             return ProjectIdentity{"p" + std::to_string(derived), "P"};
                         }};
    EXPECT_EQ(cwd_project_cached(tally, sub).first, "p1");
    EXPECT_EQ(cwd_project_cached(tally, sub).first, "p1");
    // The first lookup is the miss that derives and the second is the hit. The outer parentheses
    // keep the commas of the template arguments from splitting the macro's arguments.
    EXPECT_EQ((std::array{tally.hits, tally.misses, tally.derivations}), (std::array<std::uint64_t, 3>{1, 1, 1}));
    // Another remote: the config file grows, and the project is derived again.
    put_file(repo / ".git/config", "[core]\n[remote \"origin\"]\n\turl = x\n");
    EXPECT_EQ(cwd_project_cached(tally, sub).first, "p2");

    // Outside any repository: derived once, then always a hit; case and
    // separators fold into one key.
    EXPECT_EQ(cwd_project_cached(tally, "/nonexistent/Some\\Dir\\").first, "p3");
    EXPECT_EQ(cwd_project_cached(tally, "/nonexistent/some/dir").first, "p3");
    // One key for the repository's sub-folder and one for the two spellings of the outside folder.
    // Deriving p2 replaced p1 under its key and added none.
    EXPECT_EQ(cache.size(), 2u);
    // The entry is erased through cwd_key because the cache holds folded keys. With it gone the
    // next lookup has to derive, which gives p4.
    cache.erase(cwd_key("/nonexistent/some/dir"));
    EXPECT_EQ(cwd_project_cached(tally, "/nonexistent/some/dir").first, "p4");
}

// Follows one cache through several refreshes. The scan counter is never reset, so each check
// reads a running total.
TEST(ProjectTrees, OnlyMovedProjectBranchesAreScanned) {
    TempDir tmp;
    const ContextStore store = context_store_open(tmp.path() / "tracked").value();
    put_file(context_project_context_path(store, "x", "ep1").value(), "c");
    // Neither this file nor the readme below may count as an endpoint: one lies a folder too deep,
    // the other directly in the project's folder.
    put_file(store.root / "projects/x/a/b/project-context.md", "too deep");
    put_file(store.root / "projects/x/readme.md", "r");
    ASSERT_TRUE(context_commit_project(store, "x", "m").value());
    put_file(context_project_context_path(store, "y", "ep1").value(), "c");
    ASSERT_TRUE(context_commit_project(store, "y", "m").value());
    // A branch without the "p-" prefix, there to show that it costs no scan.
    ASSERT_TRUE(branch_store_ensure_branch(store.branches, "a-ep1"));

    std::vector<ProjectBranch> branches;
    TreeScanCache cache;
    std::uint64_t scans = 0;
    auto tips = branch_store_branch_tips(store.branches).value();
    ASSERT_TRUE(refresh_project_branches(tips, &store.branches, branches, cache, scans));
    // One scan each for p-x and p-y, none for a-ep1.
    EXPECT_EQ(scans, 2u);
    EXPECT_EQ(cache.at("p-x").endpoints, std::set<std::string>{"ep1"});
    EXPECT_EQ(context_projects_of(branches, cache, "ep1").size(), 2u);
    // "a" is only a folder on the way to the file that lies too deep, so no project lists it.
    EXPECT_TRUE(context_projects_of(branches, cache, "a").empty());

    put_file(store.root / "projects/y/ep2/project-context.md", "c");
    ASSERT_TRUE(context_commit_project(store, "y", "m2").value());
    // The tips are a copy taken earlier, so they must be read again after a commit. With the old
    // list p-y would look unmoved.
    tips = branch_store_branch_tips(store.branches).value();
    ASSERT_TRUE(refresh_project_branches(tips, &store.branches, branches, cache, scans));
    // Only p-y has a new tip, so the total goes from 2 to 3 and p-x is answered from the cache.
    EXPECT_EQ(scans, 3u);
    EXPECT_EQ(cache.at("p-y").endpoints, (std::set<std::string>{"ep1", "ep2"}));

    // A branch gone takes its entry; no store empties the cache.
    tips.erase(std::ranges::find_if(tips, [](const auto& t) { return t.first == "p-x"; }));
    // The branch still exists in the store; its absence from the list of tips is enough to drop
    // the entry.
    ASSERT_TRUE(refresh_project_branches(tips, &store.branches, branches, cache, scans));
    EXPECT_FALSE(cache.contains("p-x"));
    ASSERT_TRUE(refresh_project_branches(tips, nullptr, branches, cache, scans));
    EXPECT_TRUE(cache.empty());
    // A tip git cannot list fails with the cycle's text.
    const auto failed = refresh_project_branches({{"p-z", std::string(40, '1')}}, &store.branches, branches, cache, scans);
    // Forty digits have the form of an object id, but the store holds no such object, so the
    // listing itself fails.
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("tree scan p-z: ")) << failed.error();
}

}  // namespace
}  // namespace vyn::store
