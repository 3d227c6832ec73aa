#include "vyn/store/home_subnet.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store_test_support.hpp"

namespace vyn::store::home_subnet_test {
namespace {

using testing::TempDir;

SubnetStore subnets(std::initializer_list<const char*> names) {
    SubnetStore store;
    for (const char* name : names) {
        SubnetRecord record;
        record.name = name;
        store.subnets.push_back(record);
    }
    return store;
}

void put(const Path& dir, const std::string& text) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "info.json", std::ios::binary) << text;
}

std::string record(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","started":"x","pid":1,"session_id":"","state":"s")" + extra + "}";
}

// The chosen home of a resolution that must succeed.
std::optional<std::string> home(const std::expected<std::optional<std::string>, HomeError>& r) {
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(std::optional<std::string>("<refused>"));
}

TEST(HomeSubnet, ResolveFollowsTheTable) {
    EXPECT_EQ(home(resolve_home_subnet(subnets({"alpha", "beta"}), "beta")),
              std::optional<std::string>("beta"));
    auto refused = resolve_home_subnet(subnets({"alpha"}), "gamma");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "not a member of subnet 'gamma' — cannot home an endpoint there");
    EXPECT_EQ(home(resolve_home_subnet(subnets({}), std::nullopt)), std::optional<std::string>());
    EXPECT_EQ(home(resolve_home_subnet(subnets({"solo"}), std::nullopt)), std::optional<std::string>("solo"));
    auto multi = resolve_home_subnet(subnets({"alpha", "beta"}), std::nullopt);
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error().text(),
              "this node holds 2 subnets (alpha, beta) — pass --subnet <name> (home is "
              "assigned at creation, no guessing)");
}

TEST(HomeSubnet, NestedEndpointsRequestTheirParentsHome) {
    TempDir root;
    put(root / "ops", record("ops", R"(,"home_subnet":"alpha")"));
    put(root / "blank", record("blank", R"(,"home_subnet":"")"));
    EXPECT_EQ(requested_home_subnet("ops-w3", std::nullopt, root.path()),
              std::optional<std::string>("alpha"));
    EXPECT_EQ(requested_home_subnet("ops-psyche", std::nullopt, root.path()),
              std::optional<std::string>("alpha"));
    EXPECT_EQ(requested_home_subnet("ops-w3", "beta", root.path()), std::optional<std::string>("beta"));
    EXPECT_EQ(requested_home_subnet("ops", std::nullopt, root.path()), std::nullopt);
    EXPECT_EQ(requested_home_subnet("blank-w1", std::nullopt, root.path()), std::nullopt);
    EXPECT_EQ(requested_home_subnet("nobody-w1", std::nullopt, root.path()), std::nullopt);

    // The parent's home no longer held: a first registration of the worker is refused.
    InfoJson worker = info_json_new("ops-w3", "x", 1, "", "worker");
    VisibilityStore visibility;
    auto r =
        assign_home_on_register(worker, std::nullopt, subnets({"beta", "gamma"}), visibility,
                                requested_home_subnet("ops-w3", std::nullopt, root.path()), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HomeError::Kind::NotMember);
}

TEST(HomeSubnet, RegistrationAssignsOnceAndCarriesOver) {
    VisibilityStore visibility;
    InfoJson fresh = info_json_new("e", "x", 1, "", "s");
    EXPECT_EQ(
        assign_home_on_register(fresh, std::nullopt, subnets({"solo"}), visibility, std::nullopt, "claude"),
        true);
    EXPECT_EQ(fresh.home_subnet, "solo");
    EXPECT_EQ(fresh.adapter, "claude");
    EXPECT_EQ(visibility.sync_subnets.at("e"), std::vector<std::string>{"solo"});

    // Registering again keeps the home whatever is requested; adapter and settings carry over.
    InfoJson previous = fresh;
    previous.resources = "r";
    previous.auto_suspend_after_ms = 9;
    VisibilityStore untouched;
    InfoJson again = info_json_new("e", "y", 2, "", "s");
    EXPECT_EQ(assign_home_on_register(again, previous, subnets({"solo", "other"}), untouched, "other",
                                      std::nullopt),
              false);
    EXPECT_EQ(again.home_subnet, "solo");
    EXPECT_EQ(again.adapter, "claude");
    EXPECT_EQ(again.resources, "r");
    EXPECT_EQ(again.auto_suspend_after_ms, 9u);
    EXPECT_EQ(untouched, VisibilityStore{});

    // A homeless endpoint registering again on a node of two subnets: no home, no error.
    InfoJson homeless = info_json_new("h", "x", 1, "", "s");
    InfoJson next = info_json_new("h", "y", 1, "", "s");
    EXPECT_EQ(
        assign_home_on_register(next, homeless, subnets({"a", "b"}), untouched, std::nullopt, std::nullopt),
        false);
    EXPECT_EQ(next.home_subnet, std::nullopt);
    // Nothing requested and no subnet: registers homeless.
    InfoJson lone = info_json_new("l", "x", 1, "", "s");
    EXPECT_EQ(assign_home_on_register(lone, std::nullopt, subnets({}), untouched, std::nullopt, std::nullopt),
              false);
}

TEST(HomeSubnet, SeedingNeverChangesAnExistingList) {
    VisibilityStore visibility;
    visibility.sync_subnets["e"] = {};
    seed_sync_subnets(visibility, "e", "alpha");
    EXPECT_TRUE(visibility.sync_subnets.at("e").empty());
    seed_sync_subnets(visibility, "f", "alpha");
    EXPECT_EQ(visibility.sync_subnets.at("f"), std::vector<std::string>{"alpha"});
}

TEST(HomeSubnet, AdoptionHomesOnlyTopLevelHomelessEndpointsOfASingleSubnetNode) {
    TempDir root;
    put(root / "a", record("a"));
    put(root / "b", record("b", R"(,"home_subnet":"beta")"));
    put(root / "c", record("c", R"(,"home_subnet":"")"));
    put(root / "a" / "nested" / "a-w1", record("a-w1"));
    put(root / "d", "{broken");
    VisibilityStore visibility;
    EXPECT_TRUE(adopt_homeless_endpoints(root.path(), subnets({"x", "y"}), visibility).empty());
    EXPECT_EQ(info_read(root / "a")->home_subnet, std::nullopt);

    auto adopted = adopt_homeless_endpoints(root.path(), subnets({"solo"}), visibility);
    EXPECT_EQ(adopted, std::vector<std::string>{"a"});
    EXPECT_EQ(info_read(root / "a")->home_subnet, "solo");
    EXPECT_EQ(info_read(root / "b")->home_subnet, "beta");
    EXPECT_EQ(info_read(root / "c")->home_subnet, "");
    EXPECT_EQ(info_read(root / "a" / "nested" / "a-w1")->home_subnet, std::nullopt);
    EXPECT_EQ(visibility.sync_subnets.at("a"), std::vector<std::string>{"solo"});
}

}  // namespace
}  // namespace vyn::store::home_subnet_test
