#include "vyn/store/machine_identity.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "vyn/sys/machine_id.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::store {
namespace {

using vyn::testing::read_text;
using vyn::testing::ScratchDir;
using vyn::testing::write_text;

bool is_identity(const std::optional<std::string>& s) {
    return s && s->size() == 64 && s->find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(MachineIdentity, HashesTheTrimmedMachineId) {
    // sha256("vyn-machine-id:guid")
    EXPECT_EQ(hash_machine_guid("guid"), "1a7d36782f09c1fa437080fcce06cb1c605dc36e9951441df2d2dcfc59a1c289");
    EXPECT_EQ(hash_machine_guid(" guid "), hash_machine_guid("guid"));
    EXPECT_EQ(hash_machine_guid("\tguid\n"), hash_machine_guid("guid"));
    EXPECT_NE(hash_machine_guid("guid2"), hash_machine_guid("guid"));
}

TEST(MachineIdentity, TheMachineIdWinsOverTheFallbackFileAndTheHome) {
    ScratchDir a, b;
    write_text(a / "machine-id", "something else");
    EXPECT_EQ(machine_identity_in(" guid ", a.path()), hash_machine_guid("guid"));
    EXPECT_EQ(machine_identity_in("guid", b.path()), hash_machine_guid("guid"));
    EXPECT_FALSE(std::filesystem::exists(b / "machine-id"));
    // A blank machine id counts as none.
    EXPECT_EQ(machine_identity_in("  ", a.path()), "something else");
}

TEST(MachineIdentity, TheFallbackIsWrittenOnceAndReadBackAfterwards) {
    ScratchDir dir;
    const auto identity_dir = dir / "identity";
    auto first = machine_identity_in(std::nullopt, identity_dir);
    ASSERT_TRUE(is_identity(first));
    EXPECT_EQ(read_text(identity_dir / "machine-id"), *first);
    EXPECT_EQ(machine_identity_in(std::nullopt, identity_dir), first);
    EXPECT_EQ(machine_id_file_in(identity_dir), first);

    // A file of blank space is replaced by a new identity.
    write_text(identity_dir / "machine-id", " \n");
    auto fresh = machine_id_file_in(identity_dir);
    ASSERT_TRUE(is_identity(fresh));
    EXPECT_NE(fresh, first);
    EXPECT_EQ(read_text(identity_dir / "machine-id"), *fresh);

    // A foreign value is taken as it is, trimmed.
    write_text(identity_dir / "machine-id", "  not-hex \n");
    EXPECT_EQ(machine_id_file_in(identity_dir), "not-hex");
}

TEST(MachineIdentity, FirstCallersAtTheSameMomentAgree) {
    ScratchDir dir;
    std::vector<std::optional<std::string>> got(8);
    {
        std::vector<std::jthread> callers;
        for (auto& slot : got)
            callers.emplace_back([&] { slot = machine_id_file_in(dir / "identity"); });
    }
    std::set<std::string> distinct;
    for (const auto& g : got) {
        ASSERT_TRUE(is_identity(g));
        distinct.insert(*g);
    }
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(read_text(dir / "identity" / "machine-id"), *distinct.begin());
}

TEST(MachineIdentity, NothingWhenTheFallbackCannotBeStored) {
    ScratchDir dir;
    write_text(dir / "file", "x");
    EXPECT_EQ(machine_identity_in(std::nullopt, dir / "file" / "identity"), std::nullopt);
    EXPECT_EQ(machine_identity_in(std::nullopt, dir / "file" / "identity"), std::nullopt);
}

TEST(MachineIdentity, StableAcrossCallsOnThisMachine) {
    // Without a machine id the fallback would go into the real home.
    if (!sys::read_machine_id()) GTEST_SKIP() << "no machine id on this system";
    auto a = machine_identity();
    ASSERT_TRUE(is_identity(a));
    EXPECT_EQ(machine_identity(), a);
    EXPECT_EQ(a, hash_machine_guid(*sys::read_machine_id()));
}

}  // namespace
}  // namespace vyn::store
