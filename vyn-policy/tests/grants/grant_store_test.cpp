// The grant store: exact four-field matching (no wildcards, case counts, a
// qualifier is never the same as none), revoking every equal row, the stored
// form, and the locked update that leaves a damaged file alone.
#include "vyn/policy/grants/grant_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vyn/testing/fixtures.hpp"

namespace vyn::policy::grants {
namespace {

using test_support::read_file;
using test_support::TempDir;

// Stands for a row or request without a qualifier throughout these tests.
const std::optional<std::string> none;

TEST(GrantStore, MatchesAllFourFieldsExactly) {
    GrantStore store;
    grant_store_add(store, "spawn-shell", "a1", "n1", none);
    // Adding an equal row changes nothing, so the count stays at 1. The same three fields with a
    // qualifier make a row of their own.
    grant_store_add(store, "spawn-shell", "a1", "n1", none);
    EXPECT_EQ(store.rows.size(), 1u);
    grant_store_add(store, "spawn-shell", "a1", "n1", "q");
    EXPECT_EQ(store.rows.size(), 2u);

    struct Case {
        const char* capability;
        const char* agent;
        const char* node;
        std::optional<std::string> qualifier;
        bool allowed;
    };
    // The first two cases pass because each has its own row; a row without a qualifier does not
    // cover a request that names one. The last case shows that empty fields are compared like any
    // others and match nothing here.
    const std::vector<Case> cases = {
        {"spawn-shell", "a1", "n1", none, true},
        {"spawn-shell", "a1", "n1", "q", true},
        {"spawn-shell", "a1", "n1", "", false},  // an empty qualifier is a value, not none
        {"spawn-shell", "a1", "n1", "Q", false},
        {"Spawn-Shell", "a1", "n1", none, false},
        {"spawn-shell", "a2", "n1", none, false},
        {"spawn-shell", "a1", "", none, false},
        {"", "", "", none, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grant_store_allows(store, c.capability, c.agent, c.node, c.qualifier), c.allowed)
            << c.capability << "/" << c.agent << "/" << c.node << "/" << c.qualifier.value_or("<none>");
}

TEST(GrantStore, RevokeRemovesEveryEqualRowAndKeepsTheOrder) {
    GrantStore store;
    // The rows are set directly because grant_store_add would not store the second equal one.
    store.rows = {{"c", "a", "n", none}, {"x", "a", "n", none}, {"c", "a", "n", none}, {"c", "a", "n", "q"}};
    EXPECT_FALSE(grant_store_revoke(store, "c", "a", "other", none));
    EXPECT_EQ(store.rows.size(), 4u);
    EXPECT_TRUE(grant_store_revoke(store, "c", "a", "n", none));
    // Both equal rows went in one call. The row with "q" stays, since revoking without a qualifier
    // does not reach rows that have one.
    EXPECT_EQ(grant_rows(store), (std::vector<GrantRow>{{"x", "a", "n", none}, {"c", "a", "n", "q"}}));
}

TEST(GrantStore, StoredFormAndLenientReading) {
    TempDir dir;
    const store::Path file = dir.path / "trust" / "grants.json";
    EXPECT_EQ(grant_store_load_at(file), GrantStore{});
    GrantStore store;
    grant_store_add(store, "owner-shutdown", "a1", "n1", none);
    grant_store_add(store, "shell-act:stop", "a1", "n1", "k");
    ASSERT_TRUE(grant_store_save_at(store, file));
    // Rows are written in the order they were added. A row without a qualifier has no such key, in
    // place of a null or an empty string, which is how reading tells none from "".
    EXPECT_EQ(read_file(file),
              "{\n  \"rows\": [\n    {\n      \"capability\": \"owner-shutdown\",\n      \"agent\": \"a1\",\n"
              "      \"node\": \"n1\"\n    },\n    {\n      \"capability\": \"shell-act:stop\",\n"
              "      \"agent\": \"a1\",\n      \"node\": \"n1\",\n      \"qualifier\": \"k\"\n    }\n  ]\n}");
    EXPECT_EQ(grant_store_load_at(file), store);

    // One row without its node makes the whole file read as an empty store; the load does not keep
    // the good part of a row.
    for (const char* empty : {"{}", R"({"rows": [{"capability": "c", "agent": "a"}]})", "nonsense"}) {
        std::ofstream(file) << empty;
        EXPECT_EQ(grant_store_load_at(file), GrantStore{}) << empty;
    }
}

TEST(GrantStore, UpdateKeepsChangesAndRefusesADamagedFile) {
    TempDir dir;
    const store::Path file = dir.path / "grants.json";
    // The first update starts from a file that does not exist and creates it.
    ASSERT_TRUE(grant_store_update_at(file, [](GrantStore& s) {
        grant_store_add(s, "spawn-shell", "a1", "n1", std::nullopt);
        return true;
    }));
    // Each update must load what the one before saved; had it begun with an empty store, just one
    // row would be left at the end.
    ASSERT_TRUE(grant_store_update_at(file, [](GrantStore& s) {
        grant_store_add(s, "owner-shutdown", "a1", "n1", std::nullopt);
        return true;
    }));
    EXPECT_EQ(grant_store_load_at(file).rows.size(), 2u);

    // This is valid JSON, but its row lacks agent and node. The lenient load would give an empty
    // store, and saving that would wipe the file, so the update treats it as damaged.
    std::ofstream(file) << R"({"rows": [{"capability": "c"}]})";
    bool ran = false;
    // The assignment both marks the call and supplies the callback's result. ran staying false
    // shows that the file is checked before the callback runs.
    auto refused = grant_store_update_at(file, [&](GrantStore&) { return ran = true; });
    ASSERT_FALSE(refused);
    EXPECT_FALSE(ran);
    EXPECT_NE(refused.error().find(file.string()), std::string::npos) << refused.error();
    // A plain save refuses as well: it looks at what is on disk before replacing it.
    EXPECT_FALSE(grant_store_save_at(GrantStore{}, file));
    EXPECT_EQ(read_file(file), R"({"rows": [{"capability": "c"}]})");
}

}  // namespace
}  // namespace vyn::policy::grants
