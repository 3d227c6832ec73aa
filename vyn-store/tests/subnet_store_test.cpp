#include "vyn/store/subnet_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "store_test_support.hpp"

namespace vyn::store {
namespace {

using testing::TempDir;

TEST(SubnetStoreRead, FollowsTheReadingRules) {
    const std::string ok = R"({"name":"a","seed_hex":"00","epoch":1,"created":"5")";
    struct Case {
        const char* name;
        std::string text;
        std::size_t subnets;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", 0},
        {"minimal record", R"({"subnets":[)" + ok + "}]}", 1},
        {"byte-order mark", "\xEF\xBB\xBF{\"subnets\":[" + ok + "}]}", 0},
        {"no created", R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1}]})", 0},
        {"numeric created", R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"created":5}]})", 0},
        {"mode Open", R"({"subnets":[)" + ok + R"(,"mode":"Open"}]})", 0},
        {"repeated name key", R"({"subnets":[)" + ok + R"(,"name":"b"}]})", 0},
        {"null mode and declaration", R"({"subnets":[)" + ok + R"(,"mode":null,"declared_seen":null}]})", 1},
        {"negative epoch", R"({"subnets":[{"name":"a","seed_hex":"00","epoch":-1,"created":"5"}]})", 0},
        {"null hide flag", R"({"subnets":[)" + ok + R"(,"hide_new_endpoints":null}]})", 0},
        {"extra key", R"({"subnets":[)" + ok + R"(,"later":1}]})", 1},
    };
    for (const auto& c : cases) {
        TempDir home;
        std::ofstream(home / "subnet.json", std::ios::binary) << c.text;
        EXPECT_EQ(subnet_store_read(home / "subnet.json").subnets.size(), c.subnets) << c.name;
    }
    TempDir home;
    std::ofstream(home / "subnet.json")
        << R"({"subnets":[)" << ok << R"(,"declared_seen":{"mode":"closed"},"hide_new_endpoints":true},)"
        << ok << "}]}";
    auto store = subnet_store_read(home / "subnet.json");
    ASSERT_EQ(store.subnets.size(), 2u);
    EXPECT_EQ(store.subnets[0].declared_seen, (DeclaredSeen{AccessMode::Closed, 0}));
    EXPECT_EQ(subnet_store_find(store, "a"), &store.subnets[0]);  // the first of a repeated name
    EXPECT_EQ(subnet_store_find(store, "A"), nullptr);
    EXPECT_TRUE(subnet_store_read(home / "missing.json").subnets.empty());
}

}  // namespace
}  // namespace vyn::store
