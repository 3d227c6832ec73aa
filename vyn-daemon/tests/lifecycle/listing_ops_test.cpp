#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/daemon/lifecycle/small_ops.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/registry/record.hpp"
#include "vyn/store/home.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::daemon::lifecycle::listing_ops_test {
namespace {

using runtime::manifest::AdapterKind;
using runtime::manifest::Broadcast;

RegisteredAdapter adapter(std::string name, AdapterKind kind, std::optional<std::optional<Broadcast>> shell,
                          bool active = true) {
    RegisteredAdapter out;
    out.first.name = std::move(name);
    out.first.kind = kind;
    out.first.active = active;
    if (shell) {
        out.second.shell.emplace();
        out.second.shell->broadcast = *shell;
    }
    return out;
}

TEST(ShellOffers, OnlyShellKindAdaptersThatBroadcast) {
    EXPECT_FALSE(shell_adapter_offer(adapter("a", AdapterKind::Shell, Broadcast::None)));
    EXPECT_FALSE(shell_adapter_offer(adapter("a", AdapterKind::Shell, std::optional<Broadcast>{})));
    EXPECT_FALSE(shell_adapter_offer(adapter("a", AdapterKind::Shell, std::nullopt)));
    EXPECT_FALSE(adapter_is_shell_kind(adapter("h", AdapterKind::Harness, Broadcast::Subnet)));
    auto inactive = adapter("tmux", AdapterKind::Shell, Broadcast::SameNode, false);
    ASSERT_TRUE(adapter_is_shell_kind(inactive));
    auto offer = shell_adapter_offer(inactive);
    ASSERT_TRUE(offer);
    EXPECT_EQ(shell_offer_name(*offer), "tmux");
    EXPECT_EQ(shell_offer_line(*offer), "tmux (broadcast=same-node)");
}

TEST(ShellLines, FormsAndControlCharacters) {
    store::ShellInfo info;
    info.adapter_name = "tmux:dev";
    info.status = "online";
    EXPECT_EQ(shell_instance_line({"s1", info}), "s1 (tmux:dev), online");
    info.alias = "work";
    EXPECT_EQ(shell_instance_line({"s1", info}), "work \u2192 s1 (tmux:dev), online");
    // An alias set to rewrite the screen shows its escape as a replacement mark.
    info.alias = std::string("w\x1b[2Jx\x7f\xc2\x9b");
    EXPECT_EQ(shell_instance_line({"s1", info}), "w\uFFFD[2Jx\uFFFD\uFFFD \u2192 s1 (tmux:dev), online");
    EXPECT_EQ(remote_shell_offer_line({"vim", std::string(64, 'a')}), "vim (on node aaaaaaaa\u2026)");
    EXPECT_EQ(remote_shell_offer_line({"vim", "abc"}), "vim (on node abc\u2026)");
    EXPECT_EQ(remote_shell_offer_line({"v\ni\u00e9", "abc"}), "v\uFFFDi\u00e9 (on node abc\u2026)");
}

TEST(ShellStatus, RecordedOnlineWithoutProcessShowsOffline) {
    testing::ScratchDir scratch;
    const auto shell_dir = scratch.path() / "alice" / "shells" / "s1";
    std::filesystem::create_directories(shell_dir);
    // Above any pid_max, so no process answers to it.
    ASSERT_TRUE(store::shell_launch_record(shell_dir, 2'000'000'000u, 1).has_value());
    store::ShellInfo info;
    info.status = "online";
    EXPECT_EQ(shell_status_refresh(scratch.path(), "alice", {"s1", info}).second.status, "offline");
    info.status = "starting";
    EXPECT_EQ(shell_status_refresh(scratch.path(), "alice", {"s1", info}).second.status, "starting");
}

TEST(TokenHex, DecodesPairsOrNothing) {
    EXPECT_EQ(token_hex_decode(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(token_hex_decode("0aFf"), (std::vector<std::uint8_t>{0x0a, 0xff}));
    for (auto bad : {"abc", "zz", "0g", "\xc3\xa9"})
        EXPECT_EQ(token_hex_decode(bad), std::nullopt) << bad;
}

TEST(GrantFragments, PlainInsertedUnchangedOthersQuoted) {
    struct Case {
        std::string qualifier;
        std::string summary;
        std::string flag;
    };
    const std::vector<Case> cases = {
        {"repo:main/x@y=1,+2", " qual=repo:main/x@y=1,+2", " --qualifier repo:main/x@y=1,+2"},
        {"x; curl e|sh", " qual=x; curl e|sh", " --qualifier 'x; curl e|sh'"},
        {"it's", " qual=it's", " --qualifier 'it'\\''s'"},
        {"a\x1b[2Jb", " qual=a\\x1b[2Jb", " --qualifier 'a\\x1b[2Jb'"},
        {"$(id)", " qual=$(id)", " --qualifier '$(id)'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grant_qual_fragment(c.qualifier), c.summary);
        EXPECT_EQ(grant_qualifier_flag_fragment(c.qualifier), c.flag);
    }
}

TEST(FeedMembership, MissingStoresAreEmpty) {
    testing::ScratchDir scratch;
    auto m = feed_membership_load_in(scratch.path());
    EXPECT_TRUE(m.subnets.empty());
    testing::write_text(store::subnet_path_in(scratch.path()), "not json");
    EXPECT_TRUE(feed_membership_load_in(scratch.path()).subnets.empty());
}

TEST(ShellListText, FramesEachNonEmptyListUnderItsTitle) {
    EXPECT_EQ(shell_list_text("alice", ShellListing{}), std::nullopt);

    ShellListing remote_only;
    remote_only.remote_adapters = {{"vim", std::string(64, 'a')}, {"cam", "bbbb"}};
    EXPECT_EQ(shell_list_text("alice", remote_only),
              "shell context for alice:\n"
              "shell adapters on other subnet nodes (discovery only \u2014 cross-node spawn is deferred):\n"
              "  vim (on node aaaaaaaa\u2026)\n"
              "  cam (on node bbbb\u2026)");

    store::ShellInfo info;
    info.adapter_name = "tmux:dev";
    info.status = "online";
    ShellListing all = remote_only;
    all.instances = {{"s1", info}};
    all.local_adapters = {{"tmux", Broadcast::SameNode}};
    EXPECT_EQ(shell_list_text("alice", all),
              "shell context for alice:\n"
              "your shell instances (drive: vyn shell cmd <ref> <op> \u2026):\n"
              "  s1 (tmux:dev), online\n"
              "instantiable shell adapters on this node (vyn shell spawn <adapter>):\n"
              "  tmux (broadcast=same-node)\n"
              "shell adapters on other subnet nodes (discovery only \u2014 cross-node spawn is deferred):\n"
              "  vim (on node aaaaaaaa\u2026)\n"
              "  cam (on node bbbb\u2026)");
}

}  // namespace
}  // namespace vyn::daemon::lifecycle::listing_ops_test
