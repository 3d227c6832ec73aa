// The monic store over a real git in a temporary context root.
#include <gtest/gtest.h>

#include <fstream>

#include "../store_test_support.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/git/git_run.hpp"
#include "vyn/store/monic/monic_store.hpp"

namespace vyn::store {
namespace {

using testing::TempDir;

std::string git_text(const ContextStore& s, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", s.branches.repo.string()});
    auto out = git_run_checked(args, std::nullopt, std::nullopt);
    return out ? git_stdout_text(*out) : "git failed: " + out.error().text();
}

std::string last_message(const ContextStore& s, const std::string& branch) {
    return git_text(s, {"log", "-1", "--format=%s", branch});
}

std::size_t commit_count(const ContextStore& s, const std::string& branch) {
    return std::stoul(git_text(s, {"rev-list", "--count", branch}));
}

void write_raw(const Path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

Monic sender_monic(std::string id, std::string peer, std::string text,
                   MonicOrigin origin = MonicOrigin::Manual) {
    return Monic{std::move(id), {trigger_sender(peer)}, std::move(text), 7, origin};
}

class MonicStoreTest : public ::testing::Test {
  protected:
    TempDir tmp;
    Path root = tmp.path() / "tracked";
    ContextStore store = context_store_open(root).value();

    IoResult<Monic> put(std::string_view owner, const Monic& m) {
        return monic_write(store, owner, m.id, m.triggers, m.text, m.set_ms, m.origin);
    }
};

TEST_F(MonicStoreTest, WriteCommitsOnTheOwnersBranchAndReadsBack) {
    ASSERT_TRUE(put("a1", sender_monic("bob", "bob", "be kind")));
    const Path file = root / "agents/a1/monics/bob";
    ASSERT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_EQ(last_message(store, "a-a1"), "monic: bob");
    EXPECT_EQ(git_text(store, {"ls-tree", "-r", "--name-only", "a-a1"}), "monics/bob");
    EXPECT_EQ(monic_get(store, "a1", "bob").value(), sender_monic("bob", "bob", "be kind"));

    // Writing the same record again makes no commit; removing an absent id neither.
    const auto commits = commit_count(store, "a-a1");
    ASSERT_TRUE(put("a1", sender_monic("bob", "bob", "be kind")));
    EXPECT_EQ(monic_remove(store, "a1", "carol").value(), false);
    EXPECT_EQ(commit_count(store, "a-a1"), commits);

    EXPECT_EQ(monic_remove(store, "a1", "bob").value(), true);
    EXPECT_EQ(last_message(store, "a-a1"), "monic removed: bob");
    EXPECT_FALSE(monic_exists(store, "a1", "bob").value());
}

TEST_F(MonicStoreTest, ListingOlderAndUnreadableFiles) {
    // A new owner's listing makes its branch and worktree and is empty.
    EXPECT_TRUE(monic_list(store, "o").value().empty());
    EXPECT_TRUE(std::filesystem::exists(root / "agents/o/.git"));

    const Path dir = root / "agents/o/monics";
    const std::string older = R"({"peer":"bob","text":"t","set_ms":1,"origin":"manual"})";
    write_raw(dir / "x", older);
    write_raw(dir / "y", "not json");
    std::filesystem::create_directories(dir / "sub");

    auto listed = monic_list(store, "o").value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "x");
    ASSERT_TRUE(listed[0].monic);
    EXPECT_EQ(listed[0].monic->id, "bob");
    EXPECT_EQ(listed[1].name, "y");
    EXPECT_FALSE(listed[1].monic);

    auto loaded = monic_load_dir(root, "o");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, "bob");
    EXPECT_FALSE(monic_get(store, "o", "y").value());
    EXPECT_TRUE(monic_exists(store, "o", "y").value());
    std::ifstream in(dir / "x");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), older);  // left in the older form
}

TEST_F(MonicStoreTest, BadIdsAreRefusedBeforeAnythingIsTouched) {
    const std::string long_id(65, 'a');
    for (const std::string& bad : {long_id, std::string("a.b"), std::string("../x"), std::string("")}) {
        EXPECT_FALSE(monic_list(store, bad)) << bad;
        EXPECT_FALSE(monic_write(store, "o", bad, {}, "t", 1, MonicOrigin::Manual)) << bad;
        EXPECT_FALSE(monic_clone(store, bad, "o", std::nullopt, false)) << bad;
        EXPECT_FALSE(monic_upsert(store, "o", bad, "n", 1)) << bad;
        EXPECT_TRUE(monic_load_dir(root, bad).empty()) << bad;
    }
    // The id's error comes before the owner's.
    auto both = monic_path(store, "x.y", "a.b");
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().text(), proto::validate_endpoint_id("a.b").error().text());
    EXPECT_FALSE(std::filesystem::exists(root / "agents"));
}

TEST_F(MonicStoreTest, CloneKeepsTheTargetsOwnAndStampsTheOrigin) {
    ASSERT_TRUE(put("a", sender_monic("m1", "p1", "one", MonicOrigin::KnockApprove)));
    ASSERT_TRUE(put("a", sender_monic("m2", "p2", "two from a")));
    ASSERT_TRUE(put("b", sender_monic("m2", "p2", "two of b")));

    auto cloned = monic_clone(store, "a", "b", std::nullopt, false);
    ASSERT_TRUE(cloned) << cloned.error().text();
    EXPECT_EQ(*cloned, (std::vector<MonicCloneEntry>{{"m1", false}, {"m2", true}}));
    EXPECT_EQ(last_message(store, "a-b"), "monic clone from a: origin stamped");
    EXPECT_EQ(git_text(store, {"log", "-1", "--format=%s", "a-b~1"}), "monic clone from a");
    auto m1 = monic_get(store, "b", "m1").value();
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->origin, MonicOrigin::Clone);
    EXPECT_EQ(m1->set_ms, 7u);
    EXPECT_EQ(monic_get(store, "b", "m2").value()->text, "two of b");

    auto over = monic_clone(store, "a", "b", std::nullopt, true).value();
    EXPECT_EQ(over, (std::vector<MonicCloneEntry>{{"m1", false}, {"m2", false}}));
    EXPECT_EQ(monic_get(store, "b", "m2").value()->text, "two from a");

    EXPECT_TRUE(monic_clone(store, "a", "b", "m9", false).value().empty());
    EXPECT_TRUE(monic_clone(store, "nobody", "c", std::nullopt, false).value().empty());
    EXPECT_FALSE(std::filesystem::exists(root / "agents/c"));

    auto self = monic_clone(store, "a", "a", std::nullopt, false);
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().text(), "cannot clone monics from a onto itself");
}

TEST_F(MonicStoreTest, CopySkipsBranchPathsThatAreNotPlainNames) {
    // A branch from elsewhere can hold any path git accepts.
    ASSERT_TRUE(put("src", sender_monic("ok", "p", "t")));
    const Path wt = root / "agents/src";
    write_raw(wt / "a\\b", "x");
    write_raw(wt / "d/..x", "y");
    ASSERT_TRUE(context_commit_agent(store, "src", "extra files"));
    auto copied = context_copy_agent_files(
        store, "src", "dst", [](std::string_view) { return true; }, "copy");
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_EQ(*copied, (std::vector<std::string>{"d/..x", "monics/ok"}));
    EXPECT_FALSE(std::filesystem::exists(root / "agents/dst/a\\b"));
}

TEST_F(MonicStoreTest, UpsertKeepsAStandingJudgement) {
    ASSERT_TRUE(put("o", sender_monic("b-note", "bob", "standing")));
    ASSERT_TRUE(
        put("o", Monic{"bob", {{TriggerKind::Content, "x", false}}, "content only", 1, MonicOrigin::Manual}));
    EXPECT_EQ(monic_upsert(store, "o", "bob", "new note", 9).value(), "standing");
    EXPECT_EQ(monic_get(store, "o", "bob").value()->text, "content only");

    ASSERT_TRUE(monic_remove(store, "o", "b-note").value());
    EXPECT_EQ(monic_upsert(store, "o", "bob", "new note", 9).value(), std::nullopt);
    EXPECT_EQ(monic_get(store, "o", "bob").value(),
              (Monic{"bob", {trigger_sender("bob")}, "new note", 9, MonicOrigin::KnockApprove}));
    EXPECT_EQ(last_message(store, "a-o"), "monic: bob");

    // "bobby" does not occur in "bob"; "b" occurs in "bo".
    ASSERT_TRUE(put("p", sender_monic("long", "bobby", "x")));
    EXPECT_EQ(monic_upsert(store, "p", "bob", "n", 1).value(), std::nullopt);
    ASSERT_TRUE(put("q", sender_monic("short", "b", "kept")));
    EXPECT_EQ(monic_upsert(store, "q", "bo", "n", 1).value(), "kept");
}

TEST_F(MonicStoreTest, MessageMonicsBySenderAndBody) {
    ASSERT_TRUE(put("r", sender_monic("alice", "alice", "sender note")));
    ASSERT_TRUE(
        put("r", Monic{"deploy",
                       {{TriggerKind::Content, "deploy", false}, {TriggerKind::Json, "deploy", false}},
                       "body note",
                       3,
                       MonicOrigin::Manual}));
    ASSERT_TRUE(
        put("r", Monic{"rx", {{TriggerKind::Json, "^ship", true}}, "json note", 4, MonicOrigin::Manual}));

    EXPECT_EQ(monic_mnemonics_json(root, "r", "alice@lab-pc", "hello"), std::nullopt);
    auto from_malice = monic_mnemonics_json(root, "r", "malice", "hello");
    ASSERT_TRUE(from_malice);
    EXPECT_EQ(
        *from_malice,
        R"([{"id":"alice","triggers":[{"kind":"sender","pattern":"alice","regex":false}],"text":"sender note","set_ms":7,"origin":"manual"}])");
    // Two triggers firing give the monic once; matches come in id order.
    auto both = monic_mnemonics_json(root, "r", "x", "ship: Deploy now");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->find(R"("id":"deploy")"), both->rfind(R"("id":"deploy")"));
    EXPECT_LT(both->find(R"("id":"deploy")"), both->find(R"("id":"rx")"));
    EXPECT_EQ(monic_mnemonics_json(root, "nobody", "alice", "deploy"), std::nullopt);

    EXPECT_TRUE(monic_sender_known(root, "r", "alice"));
    EXPECT_FALSE(monic_sender_known(root, "r", "alice@lab-pc"));
    EXPECT_TRUE(monics_for_input(root, "r", TriggerKind::Content, "").empty());
    EXPECT_EQ(monics_for_input(root, "r", TriggerKind::Content, "deploy").size(), 1u);
}

}  // namespace
}  // namespace vyn::store
