// `vyn knock new-code` in process: who may mint, what a code may grant, where
// it is sealed, and that the store keeps only the hex secret of what was shown.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <regex>

#include "knock_home.hpp"
#include "vyn/cli/handlers/knock/verbs.hpp"
#include "vyn/net/codeseal/knock_code.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::cli::knock_test {

using namespace vyn::cli::knockcmd;
using ::testing::HasSubstr;

Captured mint(NewCodeRequest request) {
    return capture([&] { return knock_new_code_command(request); });
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(KnockNewCode, RefusalsComeBeforeAnythingIsStored) {
    KnockHome h;
    const std::vector<std::pair<NewCodeRequest, std::string>> as_person{
        {{std::string("MSG"), false, false, {}, {}},
         "KNOCK_WHICH_ENDPOINT: a code is minted BY the endpoint it admits to \u2014 run this from that endpoint's "
         "session, or use --for-node from the engine room\n"},
        {{std::string("MSG"), true, false, {}, {}},
         "KNOCK_FOR_NODE_IS_ENGINE_ROOM_ONLY: a node-target code grants what no single endpoint owns \u2014 mint it "
         "from the engine room\n"},
    };
    for (const auto& [request, err] : as_person) {
        const auto r = mint(request);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, err);
    }
    h.act_as("bob");
    const std::vector<std::pair<NewCodeRequest, std::string>> as_bob{
        {{std::nullopt, false, false, {}, {}},
         "KNOCK_CODE_ADMITS_THE_NODE: every surface carries no proven sender, so redeeming this code admits the "
         "redeemer's whole MACHINE, not just the endpoint that presents it\n"
         "  mint it anyway with --admit-node, or grant only MSG\n"},
        {{std::string("MSG,WEB"), false, false, {}, {}},
         "KNOCK_CODE_ADMITS_THE_NODE: MSG, WEB carries no proven sender, so redeeming this code admits the "
         "redeemer's whole MACHINE, not just the endpoint that presents it\n"
         "  mint it anyway with --admit-node, or grant only MSG\n"},
        {{std::string("MSG"), true, false, {}, {}},
         "KNOCK_FOR_NODE_IS_ENGINE_ROOM_ONLY: a node-target code grants what no single endpoint owns \u2014 mint it "
         "from the engine room\n"},
        {{std::string("MSG"), false, false, {"lab"}, {}},
         "KNOCK_NO_SUCH_SUBNET: this node belongs to no subnet, so it cannot seal a code to lab \u2014 join one, or "
         "drop --subnet to mint a local-only code\n"},
    };
    for (const auto& [request, err] : as_bob) {
        const auto r = mint(request);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }
    EXPECT_TRUE(h.knocks().codes.empty());
}

TEST(KnockNewCode, ALocalOnlyCodeIsPrintedOnceAndStoredAsMinted) {
    KnockHome h;
    h.act_as("bob");
    const auto r = mint({std::string("msg"), false, false, {}, std::string("be kind")});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto codes = h.knocks().codes;
    ASSERT_EQ(codes.size(), 1u);
    const auto& code = codes[0];
    EXPECT_TRUE(std::regex_match(code.code, std::regex("[0-9a-f]{32}"))) << code.code;
    EXPECT_EQ(code.target, "bob");
    EXPECT_EQ(code.tier, kn::TargetTier::Endpoint);
    EXPECT_EQ(code.surfaces, std::vector<std::string>{"MSG"});
    EXPECT_EQ(code.expires_ms - code.created_ms, 86'400'000u);
    EXPECT_EQ(code.form, kn::CodeForm::Legacy);
    EXPECT_EQ(code.monic, (kn::MonicImprint{"bob", "be kind"}));
    EXPECT_FALSE(code.consumed_by);
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{
                  "minted an invite code for bob:",
                  "  " + code.code,
                  "  grants: MSG",
                  "  single use, expires in 24 hours",
                  "  local only: this node is in no subnet, so the code carries no route and redeems on this machine "
                  "alone",
                  "  note about the redeemer, imparted when it is redeemed: be kind",
                  "  reach opens toward bob only \u2014 whoever redeems chooses whether to open",
                  "  their own side with --send-receive; to reach them, knock them once they redeem",
                  "Redeem with: vyn knock redeem " + code.code,
              }));
}

TEST(KnockNewCode, ACodeIsSealedToTheChosenSubnetsAndOnlyItsSecretIsKept) {
    KnockHome h;
    store::SubnetStore subnets;
    ASSERT_TRUE(store::subnet_store_create(subnets, "work", store::AccessMode::Open));
    ASSERT_TRUE(store::subnet_store_create(subnets, "lab", store::AccessMode::Open));
    ASSERT_TRUE(store::subnet_store_save(subnets));
    h.act_as("engine-room");

    const auto both = mint({std::nullopt, true, true, {}, std::nullopt});
    ASSERT_EQ(both.code, 0) << both.err;
    const auto code = h.knocks().codes.at(0);
    EXPECT_TRUE(std::regex_match(code.code, std::regex("[0-9a-f]{20}"))) << code.code;
    EXPECT_EQ(code.form, kn::CodeForm::Sealed);
    EXPECT_EQ(code.tier, kn::TargetTier::Node);
    EXPECT_TRUE(code.admit_node);
    const auto key = store::node_key_load();
    ASSERT_TRUE(key);
    EXPECT_EQ(code.target, proto::public_key_hex(key->public_key()));

    const auto out = lines_of(both.out);
    ASSERT_GE(out.size(), 7u);
    const std::string sealed = out[1].substr(2);
    EXPECT_TRUE(net::is_sealed_knock_code(sealed)) << sealed;
    EXPECT_THAT(both.out, ::testing::Not(HasSubstr(code.code)));
    EXPECT_EQ(out[2], "  grants: every surface");
    EXPECT_EQ(out[4], "  sealed to 2 subnets (lab, work): a member of ANY of them can read where it points and redeem it");
    EXPECT_TRUE(out[5].starts_with("  a multi-subnet code is only readable")) << out[5];
    EXPECT_EQ(out[6], "  --admit-node: redeeming admits the redeemer's whole machine, not just the endpoint that "
                      "presents this");
    // Sealed in sorted order: the first block opens under lab's seed, to this node's route and the stored secret.
    auto blocks = net::knock_code_parse(sealed);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 2u);
    const auto lab = store::subnet_record_seed(subnets.subnets[1]);
    ASSERT_TRUE(lab);
    const auto opened = net::knock_code_open_block(*lab, (*blocks)[0]);
    ASSERT_TRUE(opened);
    std::string secret_hex;
    for (auto b : opened->secret)
        secret_hex += fmt::format("{:02x}", b);
    EXPECT_EQ(secret_hex, code.code);
    EXPECT_TRUE(std::equal(opened->route.begin(), opened->route.end(), key->public_key().bytes().begin()));

    // Naming one subnet twice seals to it once.
    const auto one = mint({std::string("MSG"), true, false, {"work", "work"}, std::nullopt});
    ASSERT_EQ(one.code, 0) << one.err;
    EXPECT_THAT(one.out, HasSubstr("\n  sealed to subnet work: only a member can read where it points, and it "
                                   "redeems from any of their machines\n"));
    auto single = net::knock_code_parse(lines_of(one.out)[1].substr(2));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->size(), 1u);
}

}  // namespace vyn::cli::knock_test
