// Where a sealed knock code points, from this node's own files: a code
// sealed under a subnet's previous seed still opens after a rotation, the
// first candidate naming exactly one node wins, a node prefix matching two
// nodes cannot be routed, and a code no seed opens is unreadable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vyn/cli/wansend/members.hpp"
#include "vyn/cli/wansend/sealed_code.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::wansend::sealed_code_test {
namespace {

namespace reg = net::registry;
using K = SealedCodeRoute::Kind;

const std::string node_x = "0a1b2c3d" + std::string(56, 'e');
const std::string node_ab1 = "ab12cd00" + std::string(56, '1');
const std::string node_ab2 = "AB12ef00" + std::string(56, '2');
constexpr net::KnockSecret secret{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

net::KnockRoute route_of(std::string_view node) {
    net::KnockRoute route{};
    EXPECT_TRUE(proto::hex_decode_into(node.substr(0, 8), route));
    return route;
}

proto::Bytes bytes_of(const store::SubnetSeed& seed) {
    return proto::Bytes(seed.begin(), seed.end());
}

std::string seal(std::vector<store::SubnetSeed> seeds, std::string_view node) {
    std::vector<proto::Bytes> all;
    for (const auto& s : seeds)
        all.push_back(bytes_of(s));
    return net::knock_code_seal(all, route_of(node), secret);
}

reg::Instance on(std::string node) {
    reg::Instance i;
    i.node = std::move(node);
    return i;
}

class SealedCodes : public ::testing::Test {
  protected:
    void SetUp() override {
        auto own = own_node_identity(home_.path);
        ASSERT_TRUE(own);
        own_ = *own;
        ASSERT_TRUE(store::subnet_store_create(subnets_, "lab", store::AccessMode::Open));
        ASSERT_TRUE(store::subnet_store_create(subnets_, "zoo", store::AccessMode::Open));
        save();
    }
    void save() { ASSERT_TRUE(store::subnet_store_write(subnets_, store::subnet_path_in(home_.path))); }
    store::SubnetSeed seed(std::string_view subnet) const {
        for (const auto& r : subnets_.subnets)
            if (r.name == subnet) return *store::subnet_record_seed(r);
        ADD_FAILURE() << subnet;
        return {};
    }
    void registry(const std::string& subnet, const reg::SubnetRegistry& r) {
        std::filesystem::create_directories(store::registry_dir_in(home_.path));
        std::ofstream(store::registry_dir_in(home_.path) / (subnet + ".json")) << reg::subnet_registry_file_text(r);
    }
    SealedCodeRoute route(std::string_view code) const { return sealed_code_route(home_.path, code); }

    test_support::TempDir home_;
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
    std::string own_;
    store::SubnetStore subnets_;
};

TEST_F(SealedCodes, ACodeSealedBeforeARotationStillRoutesThroughThePreviousSeed) {
    reg::SubnetRegistry lab;
    lab.by_id["bob"] = {on(node_x)};
    lab.by_id["me"] = {on(own_)};
    registry("lab", lab);
    const auto before = seal({seed("lab")}, node_x);
    ASSERT_TRUE(store::subnet_store_rotate_seed(subnets_, "lab", std::nullopt));
    save();

    const auto out = route(before);
    EXPECT_EQ(out.kind, K::ForNode);
    EXPECT_EQ(out.node, node_x);
    EXPECT_EQ(out.code, "00010203040506070809");

    const auto mine = route(seal({seed("lab")}, own_));
    EXPECT_EQ(mine.kind, K::ForThisNode);
    EXPECT_EQ(mine.code, "00010203040506070809");
}

TEST_F(SealedCodes, WhatIsNotSealedOrOpensUnderNoSeedIsToldApart) {
    EXPECT_EQ(route("0123456789abcdef0123").kind, K::NotSealed);
    EXPECT_EQ(route("VYNKC_abc").kind, K::NotSealed);
    EXPECT_EQ(route("vynkc_!!not base32!!").kind, K::Unreadable);
    EXPECT_EQ(route("vynkc_").kind, K::Unreadable);
    store::SubnetSeed stranger{};
    stranger.fill(0x77);
    EXPECT_EQ(route(seal({stranger}, node_x)).kind, K::Unreadable);
    // No subnet store at all: no seed, nothing opens.
    std::filesystem::remove(store::subnet_path_in(home_.path));
    EXPECT_EQ(route(seal({seed("lab")}, node_x)).kind, K::Unreadable);
}

TEST_F(SealedCodes, TheFirstCandidateNamingOneNodeWinsAndOtherwiseTheLastFailureStands) {
    // lab does not list the node; zoo does, once.
    reg::SubnetRegistry zoo;
    zoo.node_labels[node_x] = reg::NodeLabel{"Laptop", 1};
    registry("lab", reg::SubnetRegistry{});
    registry("zoo", zoo);
    const auto code = seal({seed("zoo"), seed("lab")}, node_x);
    auto out = route(code);
    EXPECT_EQ(out.kind, K::ForNode);
    EXPECT_EQ(out.node, node_x);

    // Neither lists it: the second candidate's failure (zoo, after lab) stands.
    registry("zoo", reg::SubnetRegistry{});
    out = route(code);
    EXPECT_EQ(out.kind, K::NodeNotFound);
    EXPECT_EQ(out.subnet, "zoo");
    EXPECT_EQ(out.node_text, "0a1b2c3d");
    EXPECT_EQ(out.code, "");

    const std::vector<CodeCandidate> candidates = {{"lab", "0a1b2c3d"}, {"zoo", "0a1b"}};
    reg::SubnetRegistry two;
    two.by_id["x"] = {on(node_ab1), on(node_ab2)};
    RosterSnapshot snapshot;
    snapshot["zoo"] = two;
    auto resolved = code_candidates_resolve(candidates, snapshot);
    EXPECT_EQ(resolved.kind, CandidateResolution::Kind::NotFound);
    EXPECT_EQ(resolved.subnet, "zoo");
    snapshot["zoo"].by_id["y"] = {on(node_x)};
    resolved = code_candidates_resolve(candidates, snapshot);
    EXPECT_EQ(resolved.kind, CandidateResolution::Kind::Found);
    EXPECT_EQ(resolved.index, 1u);
    EXPECT_EQ(resolved.node, node_x);
    EXPECT_EQ(code_candidates_resolve({}, snapshot).kind, CandidateResolution::Kind::NoCandidate);
}

TEST_F(SealedCodes, ANodePrefixMatchingTwoNodesCannotBeRouted) {
    reg::SubnetRegistry lab;
    lab.node_labels[node_ab2] = reg::NodeLabel{"Two", 1};
    lab.by_id["a"] = {on(node_ab1), on(node_ab2)};
    registry("lab", lab);
    const auto out = route(seal({seed("lab")}, "ab12" + std::string(60, '0')));
    EXPECT_EQ(out.kind, K::NodeNotFound);  // the sealed prefix is all four bytes: ab120000

    const auto match = registry_node_prefix_match(lab, "AB12");
    EXPECT_EQ(match.kind, PrefixMatch::Kind::Several);
    // Sorted, and kept as the registry writes them.
    EXPECT_EQ(match.nodes, (std::vector<std::string>{node_ab2, node_ab1}));
    EXPECT_EQ(registry_node_prefix_match(lab, node_ab1).kind, PrefixMatch::Kind::One);
    EXPECT_EQ(registry_node_prefix_match(lab, "ff").kind, PrefixMatch::Kind::None);

    const std::vector<CodeCandidate> one = {{"lab", "ab12"}};
    RosterSnapshot labs;
    labs["lab"] = lab;
    const auto resolved = code_candidates_resolve(one, labs);
    EXPECT_EQ(resolved.kind, CandidateResolution::Kind::Ambiguous);
    EXPECT_EQ(resolved.text, "ab12 names 2 nodes in lab: AB12ef00, ab12cd00 \u2014 this code cannot be routed");

    // Through the route: a code whose four prefix bytes both ids share.
    const std::string shared_a = "ab12cd00" + std::string(56, '3');
    const std::string shared_b = "AB12CD00" + std::string(56, '4');
    reg::SubnetRegistry clash;
    clash.by_id["a"] = {on(shared_a), on(shared_b)};
    registry("lab", clash);
    const auto ambiguous = route(seal({seed("lab")}, shared_a));
    EXPECT_EQ(ambiguous.kind, K::NodeAmbiguous);
    EXPECT_EQ(ambiguous.text,
              "ab12cd00 names 2 nodes in lab: AB12CD00, ab12cd00 \u2014 this code cannot be routed");
    EXPECT_EQ(ambiguous.code, "");
}

}  // namespace
}  // namespace vyn::cli::wansend::sealed_code_test
