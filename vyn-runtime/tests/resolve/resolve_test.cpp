// The active-profile pointers and the resolution of a harness session's
// adapter: normalisation, the pointer file and its lock, stale pointers and
// the freshest-registration fallback.
#include <unistd.h>

#include <gtest/gtest.h>

#include "../registry/registry_fixture.hpp"
#include "vyn/runtime/resolve/resolve.hpp"

namespace vyn::runtime::resolve {
namespace {

using namespace registry::testing;

// Cutting at the first dot, not the last, makes "pilot.cli.exe" plain "pilot" and leaves nothing
// of ".hidden". The accented case shows that lower-casing goes beyond ASCII.
TEST(ResolveNormalize, LowerCasesThenCutsAtTheFirstDot) {
    const std::pair<const char*, const char*> cases[] = {
        {"Pilot.EXE", "pilot"}, {"pilot", "pilot"},       {"pilot.cli.exe", "pilot"},
        {".hidden", ""},        {"ÉCLAIR.exe", "éclair"}, {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalize_host_binary(in), out) << in;
}

TEST(ActiveProfiles, UseWritesOnePointerPerNormalisedBinary) {
    RegistryHome h;
    // The three names normalise to "pilot", "pilot" and "co", so two of them share a pointer.
    h.must_add(h.source("demo", harness_manifest("demo", "", R"(["Pilot.exe", "pilot", "Co.Pilot"])")));
    auto set = adapter_use(h.adapters, "demo");
    ASSERT_TRUE(set) << set.error().text();
    // The result has one entry per declared binary, in declared order with repeats. The file has
    // one line per distinct binary, sorted.
    EXPECT_EQ(*set, (std::vector<std::string>{"pilot", "pilot", "co"}));
    EXPECT_EQ(read_text(h.adapters / "active-profiles.toml"), "co = 'demo'\npilot = 'demo'\n");

    // The option must load before a pointer is written, so a missing profile leaves the file
    // alone. So does an adapter without host binaries, as the second read of the file confirms.
    auto missing = adapter_use(h.adapters, "demo:nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "local profile not found: nope");
    h.must_add(h.source("quiet", harness_manifest("quiet", "", "[]")));
    EXPECT_EQ(adapter_use(h.adapters, "quiet").error().text(),
              "adapter 'quiet' declares no [adapter] host_binaries — nothing to set active for");
    EXPECT_EQ(read_text(h.adapters / "active-profiles.toml"), "co = 'demo'\npilot = 'demo'\n");
}

TEST(ActiveProfiles, ClearAndPruneCompareBinariesNormalisedAndAdaptersExactly) {
    RegistryHome h;
    // Each line tests another match: the first by its binary, the second by an adapter with a
    // profile, the third by an adapter whose capital matters.
    write_text(h.adapters / "active-profiles.toml", "pilot = 'x'\nother = 'pilot:fast'\nthird = 'Pilot'\n");
    auto cleared = adapter_use_clear(h.adapters, "Pilot");
    ASSERT_TRUE(cleared);
    // "Pilot" normalises to the binary "pilot" and is exactly the adapter of "third". "other"
    // stays, since its adapter is "pilot" in lower case.
    EXPECT_EQ(*cleared, (std::vector<std::string>{"pilot", "third"}));
    EXPECT_EQ(active_profiles_load(h.adapters), (ActiveProfiles{{"other", "pilot:fast"}}));

    auto pruned = active_profiles_prune_adapter(h.adapters, "pilot");
    ASSERT_TRUE(pruned);
    // The profile part is ignored here: "pilot:fast" belongs to the adapter "pilot".
    EXPECT_EQ(*pruned, (std::vector<std::string>{"other"}));
    // Removing the last pointer leaves an empty file behind, not a missing one.
    EXPECT_EQ(read_text(h.adapters / "active-profiles.toml"), "");
    // Finding nothing to clear is a success with an empty list.
    EXPECT_TRUE(adapter_use_clear(h.adapters, "none")->empty());
}

TEST(ActiveProfiles, ADamagedFileIsNeverOverwritten) {
    RegistryHome h;
    h.must_add(h.source("demo", harness_manifest("demo")));
    // This is valid TOML with one good pointer; the number in the other line is enough to have the
    // whole file refused.
    const std::string damaged = "pilot = 'demo'\nco = 3\n";
    write_text(h.adapters / "active-profiles.toml", damaged);

    // A change rewrites the whole file, so going on from a partial reading would lose the lines
    // that could not be read. The error names the file so that the user can mend it.
    auto use = adapter_use(h.adapters, "demo");
    ASSERT_FALSE(use);
    EXPECT_NE(use.error().text().find((h.adapters / "active-profiles.toml").string()), std::string::npos)
        << use.error().text();
    auto clear = adapter_use_clear(h.adapters, "pilot");
    ASSERT_FALSE(clear) << "a clear that cannot save is no success";
    EXPECT_FALSE(active_profiles_prune_adapter(h.adapters, "demo"));
    EXPECT_EQ(read_text(h.adapters / "active-profiles.toml"), damaged);

    // Resolution reads it as empty, quietly.
    proto::StringSink w;
    // With the pointers taken as empty, "demo" is found by the fallback, as the one adapter that
    // hosts "pilot".
    EXPECT_EQ(resolve_host_adapter(h.adapters, "pilot", w), "demo");
    EXPECT_EQ(w.str(), "");

    // A file that cannot be read at all (a directory here) refuses as well.
    fs::remove(h.adapters / "active-profiles.toml");
    // A missing file simply means no pointers yet, but one that exists and cannot be read must not
    // be mistaken for that.
    fs::create_directories(h.adapters / "active-profiles.toml");
    EXPECT_FALSE(adapter_use_clear(h.adapters, "pilot"));
}

// The last argument of each registration is its time, which decides the fallback.
TEST(Resolve, PointerWinsThenFreshestRegistrationByNameOnTies) {
    RegistryHome h;
    h.must_add(h.source("old", harness_manifest("old", "", R"(["Pilot.exe"])")), 100);
    h.must_add(h.source("newb", harness_manifest("newb")), 200);
    h.must_add(h.source("newa", harness_manifest("newa")), 200);
    h.must_add(h.source("shell", shell_manifest("shell")), 900);
    h.must_add(h.source("other", harness_manifest("other", "", R"(["copilot"])")), 999);
    proto::StringSink w;
    // "newa" and "newb" tie at 200 and the name settles it, although "newb" was registered first.
    // The later "shell" is not a harness, and "other" hosts "copilot", which is not a match for
    // "pilot".
    EXPECT_EQ(resolve_host_adapter(h.adapters, "PILOT.EXE", w), "newa");

    ASSERT_TRUE(
        registry::registry_write_local_profile(h.adapters, "old", "slow", "[adapter]\nversion = '2'\n"));
    ASSERT_TRUE(adapter_use(h.adapters, "old:slow"));
    // The pointer beats the time: "old" is the oldest of the five. The profile stays part of the
    // answer.
    EXPECT_EQ(resolve_host_adapter(h.adapters, "pilot", w), "old:slow");
    EXPECT_EQ(w.str(), "");

    auto none = resolve_host_adapter(h.adapters, "Nobody.exe", w);
    ASSERT_FALSE(none);
    // The message repeats the binary as the caller gave it, not its normalised form.
    EXPECT_EQ(
        none.error().text(),
        "no registered adapter hosts 'Nobody.exe'; register one (and `vyn adapter use <adapter>`) or pass "
        "the adapter group-level: vyn api --adapter <name[:profile]> <cmd> ...");
}

TEST(Resolve, StalePointersWarnOnceAndFallBack) {
    struct Case {
        const char* what;
        const char* pointer;
    };
    const Case cases[] = {
        {"a shell adapter", "shell"},
        {"an adapter that no longer lists the binary", "other"},
        {"a deregistered adapter", "gone"},
        {"a profile that is gone", "newa:nope"},
    };
    // A new home for each pointer keeps one case's file and registrations out of the next.
    for (const auto& c : cases) {
        RegistryHome h;
        h.must_add(h.source("newa", harness_manifest("newa")), 200);
        h.must_add(h.source("shell", shell_manifest("shell")), 900);
        h.must_add(h.source("other", harness_manifest("other", "", R"(["copilot"])")), 999);
        h.must_add(h.source("gone", harness_manifest("gone")), 1);
        ASSERT_TRUE(registry::registry_deregister(h.adapters, "gone"));
        // Written by hand, because adapter_use checks an option before storing it and would refuse
        // one such as "newa:nope".
        write_text(h.adapters / "active-profiles.toml", std::string("pilot = '") + c.pointer + "'\n");
        proto::StringSink w;
        // "newa" is the only active harness here that hosts "pilot"; the later times of "shell"
        // and "other" do not help them.
        EXPECT_EQ(resolve_host_adapter(h.adapters, "pilot", w), "newa") << c.what;
        EXPECT_EQ(w.str(), std::string("ACTIVE_PROFILE_STALE: pointer 'pilot = ") + c.pointer +
                               "' no longer resolves; falling back to the freshest registered adapter\n")
            << c.what;
        // Resolving only reads the pointers; removing them is left to clear and prune.
        EXPECT_TRUE(fs::exists(h.adapters / "active-profiles.toml")) << "a stale pointer stays";
    }
}

TEST(Resolve, ParentProcess) {
    RegistryHome h;
    proto::StringSink w;
    // Pid 0 names no harness. Nothing is registered either, yet the error is about the parent,
    // since its binary has to be known before adapters are searched.
    auto zero = resolve_parent_adapter(h.adapters, 0, w);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, HostResolveError::Kind::ParentUnresolved);
    EXPECT_EQ(zero.error().text(),
              "could not resolve the harness binary for parent pid 0; pass the adapter group-level: vyn api "
              "--adapter <name[:profile]> <cmd> ...");

    // This test binary as the harness.
    const std::string exe = fs::read_symlink("/proc/self/exe").filename().string();
    // The adapter must list whatever name this binary was built under, so the name is taken from
    // the running process.
    h.must_add(h.source("self", harness_manifest("self", "", "['" + exe + "']")));
    // The test passes its own pid as the parent's, which runs the whole path from pid to binary
    // name to adapter without starting a second process.
    EXPECT_EQ(resolve_parent_adapter(h.adapters, static_cast<std::uint32_t>(::getpid()), w), "self");
}

}  // namespace
}  // namespace vyn::runtime::resolve
