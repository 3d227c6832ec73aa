// The pump health record: its lenient file form, the update operations and
// their since times, and the verdict with its dominant stage.
#include "vyn/store/pumphealth/pump_health.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "store_test_support.hpp"

namespace vyn::store {
namespace {

using testing::mode_of;
using testing::slurp;
using testing::TempDir;

TEST(PumpHealthFile, ReadsLenientlyAndRefusesARepeatedKey) {
    PumpHealth two_peers;
    two_peers.peers_total = 2;
    PumpHealth collapsed;
    collapsed.failing = {{"b", "submit"}};
    collapsed.targets = {"a", "b"};
    collapsed.node_offline_at_ms = 7;
    const struct {
        const char* name;
        std::string text;
        std::optional<PumpHealth> want;
    } cases[] = {
        {"empty object", "{}", PumpHealth{}},
        {"unknown key skipped", R"({"peers_total":2,"extra":[1,{"x":2}]})", two_peers},
        {"repeated key", R"({"peers_total":1,"peers_total":2})", std::nullopt},
        {"repeated key in failing", R"({"failing":{"a":"x","a":"y"}})", std::nullopt},
        {"not an object", "[]", std::nullopt},
        {"a count that is text", R"({"peers_total":"1"})", std::nullopt},
        {"a negative time", R"({"last_dial_ok_ms":-1})", std::nullopt},
        {"a set of numbers", R"({"targets":[1]})", std::nullopt},
        {"sets collapse repeats",
         R"({"targets":["b","a","b"],"failing":{"b":"submit"},"node_offline_at_ms":7})",
         collapsed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pump_health_parse(c.text), c.want) << c.name;
    }

    TempDir dir;
    const Path file = dir / "identity" / "pump-health.json";
    EXPECT_EQ(pump_health_read(file), pump_health_default());  // missing
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << R"({"peers_total":1,"peers_total":2})";
    EXPECT_EQ(pump_health_read(file), pump_health_default());
}

TEST(PumpHealthFile, WritesOnlyWhatIsSetInRecordOrderAndReadsItBack) {
    EXPECT_EQ(pump_health_text(pump_health_default()), "{\n  \"peers_total\": 0,\n  \"live_peers\": 0\n}");

    PumpHealth h;
    health_set_targets(h, {"b", "a"}, 10);
    health_record_failure(h, "b", "quic", {"a", "z"}, 20);
    health_note_registry_admit(h, 5);
    health_set_node_offline(h, {"b"}, 30);
    EXPECT_EQ(pump_health_text(h),
              "{\n  \"peers_total\": 2,\n  \"live_peers\": 1,\n  \"connected\": [\n    \"a\",\n    \"z\"\n  ],\n"
              "  \"last_registry_admit_ms\": 5,\n  \"any_fail_since_ms\": 20,\n"
              "  \"failing\": {\n    \"b\": \"quic\"\n  },\n  \"targets\": [\n    \"a\",\n    \"b\"\n  ],\n"
              "  \"node_offline\": [\n    \"b\"\n  ],\n  \"node_offline_at_ms\": 30\n}");

    TempDir dir;
    const Path heartbeat = dir / "identity" / "pump-heartbeat.json";
    const Path file = pump_health_path(heartbeat);
    EXPECT_EQ(file, dir / "identity" / "pump-health.json");
    pump_health_write(h, file);  // creates the directory
    EXPECT_EQ(pump_health_read(file), h);
    EXPECT_EQ(mode_of(file), 0600u);

    // A write that cannot happen leaves the previous file.
    pump_health_write(pump_health_default(), dir / "identity" / "pump-health.json" / "x");
    EXPECT_EQ(pump_health_read(file), h);
}

ino_t inode_of(const Path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An idle pass leaves the file alone; a change, or a file that went, is
// written again.
TEST(PumpHealthFile, AnUnchangedRecordIsNotWrittenAgain) {
    TempDir dir;
    const Path file = dir / "identity" / "pump-health.json";
    std::optional<PumpHealth> written;
    PumpHealth h;
    health_set_targets(h, {"a"}, 1);
    pump_health_write_changed(h, file, written);
    ASSERT_EQ(pump_health_read(file), h);
    EXPECT_EQ(written, h);
    const ino_t first = inode_of(file);
    ASSERT_NE(first, 0u);

    // Each write puts a new file in place: the same inode means no write.
    pump_health_write_changed(h, file, written);
    EXPECT_EQ(inode_of(file), first);

    health_set_connected(h, {"a"});
    pump_health_write_changed(h, file, written);
    EXPECT_EQ(pump_health_read(file), h);
    EXPECT_NE(inode_of(file), first);

    std::filesystem::remove(file);
    pump_health_write_changed(h, file, written);
    EXPECT_EQ(pump_health_read(file), h);

    // A write that fails leaves nothing taken as written.
    const Path blocked = dir / "identity" / "pump-health.json" / "x";
    std::optional<PumpHealth> none;
    pump_health_write_changed(h, blocked, none);
    EXPECT_FALSE(none.has_value());
}

// Every pass stamps the offline set anew. With no peer failing the stamp
// decides no verdict, so a pass that moved only the stamp writes nothing; once
// a peer fails, every pass writes its stamp, and the verdict read from the
// file is the record's.
TEST(PumpHealthFile, TheOfflineStampAloneIsWrittenOnlyWhileAPeerFails) {
    TempDir dir;
    const Path file = dir / "identity" / "pump-health.json";
    std::optional<PumpHealth> written;
    PumpHealth h;
    health_set_targets(h, {"A"}, 1);
    health_set_node_offline(h, {}, 1'000);
    pump_health_write_changed(h, file, written);
    const ino_t first = inode_of(file);
    ASSERT_NE(first, 0u);

    health_set_node_offline(h, {}, 2'000);
    pump_health_write_changed(h, file, written);
    EXPECT_EQ(inode_of(file), first) << "a pass that moved only the offline stamp replaced the file";

    // The first failure is written with the stamp of its pass.
    health_set_node_offline(h, {"A"}, 3'000);
    health_note_registry_admit(h, 2'900);
    (void)health_record_failure(h, "A", "handshake", {}, 3'000);
    pump_health_write_changed(h, file, written);
    EXPECT_EQ(pump_health_read(file), h);
    EXPECT_EQ(pump_health_verdict(pump_health_read(file)).kind, Reachability::PeersAbsent);
    const ino_t failing = inode_of(file);
    EXPECT_NE(failing, first);

    // While it fails, the stamp is what the offline test reads: each pass writes it.
    health_set_node_offline(h, {"A"}, 3'000 + 300'001);
    pump_health_write_changed(h, file, written);
    EXPECT_EQ(pump_health_read(file), h);
    EXPECT_EQ(pump_health_verdict(pump_health_read(file)).kind, Reachability::Degraded);
    EXPECT_NE(inode_of(file), failing);
}

TEST(PumpHealthUpdates, CountLivePeersAndKeepEachSpellsStart) {
    PumpHealth h;
    health_set_targets(h, {"A", "B"}, 1);
    health_set_connected(h, {"A", "C"});
    EXPECT_EQ(h.peers_total, 2u);
    EXPECT_EQ(h.live_peers, 1u);

    PumpHealth one;
    health_set_targets(one, {"A"}, 1);
    EXPECT_TRUE(health_record_failure(one, "A", "submit", {}, 100));
    EXPECT_EQ(one.all_fail_since_ms, 100u);
    EXPECT_EQ(one.any_fail_since_ms, 100u);
    EXPECT_EQ(pump_health_verdict(one),
              (ReachabilityVerdict{Reachability::Degraded, 1, 1, "submit", std::optional<std::uint64_t>(100)}));
    // The same stage again is no news and keeps the spell's start; another stage is news.
    EXPECT_FALSE(health_record_failure(one, "A", "submit", {}, 200));
    EXPECT_EQ(one.all_fail_since_ms, 100u);
    EXPECT_TRUE(health_record_failure(one, "A", "quic", {}, 300));
    health_record_dial_ok(one, "A", {"A"}, 400);
    EXPECT_FALSE(one.all_fail_since_ms);
    EXPECT_FALSE(one.any_fail_since_ms);
    EXPECT_EQ(one.last_dial_ok_ms, 400u);
    EXPECT_EQ(pump_health_verdict(one).kind, Reachability::Healthy);
    // A new spell starts a new time.
    health_record_failure(one, "A", "quic", {}, 500);
    EXPECT_EQ(one.all_fail_since_ms, 500u);

    // Targets that drop a failing node drop its failure and offline entries.
    PumpHealth pruned;
    health_set_targets(pruned, {"A", "B"}, 1);
    health_record_failure(pruned, "B", "submit", {}, 2);
    health_set_node_offline(pruned, {"A", "B"}, 3);
    health_set_targets(pruned, {"A"}, 4);
    EXPECT_TRUE(pruned.failing.empty());
    EXPECT_EQ(pruned.node_offline, (std::set<std::string>{"A"}));
    EXPECT_FALSE(pruned.any_fail_since_ms);

    PumpHealth admit;
    health_note_registry_admit(admit, 0);
    EXPECT_FALSE(admit.last_registry_admit_ms);
    health_note_registry_admit(admit, 9);
    health_note_registry_admit(admit, 4);
    EXPECT_EQ(admit.last_registry_admit_ms, 9u);
}

TEST(PumpHealthVerdict, FirstMatchingRowWins) {
    auto with = [](std::set<std::string> targets, std::set<std::string> connected,
                   std::map<std::string, std::string> failing) {
        PumpHealth h;
        health_set_targets(h, targets, 1);
        health_set_connected(h, connected);
        for (const auto& [node, stage] : failing) health_record_failure(h, node, stage, connected, 1);
        return h;
    };
    EXPECT_EQ(pump_health_verdict(PumpHealth{}).kind, Reachability::Idle);
    EXPECT_EQ(pump_health_verdict(with({"A"}, {}, {})).kind, Reachability::Connecting);
    EXPECT_EQ(pump_health_verdict(with({"A", "B"}, {"A"}, {})).kind, Reachability::Healthy);
    EXPECT_EQ(pump_health_verdict(with({"A", "B"}, {"A"}, {{"B", "s"}})),
              (ReachabilityVerdict{Reachability::DegradedPartial, 1, 2, "s", std::optional<std::uint64_t>(1)}));

    // Failures the registry explains (offline within five minutes of its last
    // admitted update) are peers absent; a millisecond later they are not.
    for (const std::uint64_t gap : {std::uint64_t{300'000}, std::uint64_t{300'001}}) {
        for (bool partial : {false, true}) {
            PumpHealth h = partial ? with({"A", "B"}, {"A"}, {{"B", "s"}}) : with({"B"}, {}, {{"B", "s"}});
            health_note_registry_admit(h, 1'000);
            health_set_node_offline(h, {"B"}, 1'000 + gap);
            const auto kind = pump_health_verdict(h).kind;
            if (gap == 300'000)
                EXPECT_EQ(kind, Reachability::PeersAbsent) << partial;
            else
                EXPECT_EQ(kind, partial ? Reachability::DegradedPartial : Reachability::Degraded);
        }
    }
    // An offline time before the admit counts as no gap.
    PumpHealth early = with({"B"}, {}, {{"B", "s"}});
    health_note_registry_admit(early, 5'000);
    health_set_node_offline(early, {"B"}, 1'000);
    EXPECT_TRUE(failures_explained_by_offline(early));

    EXPECT_EQ(reachability_word(Reachability::DegradedPartial), "degraded-partial");
    EXPECT_EQ(reachability_word(Reachability::PeersAbsent), "peers-absent");
}

TEST(PumpHealthStages, DominantAndDialStages) {
    PumpHealth h;
    h.failing = {{"A", "s1"}, {"B", "s2"}, {"C", "s1"}};
    EXPECT_EQ(dominant_failure_stage(h), "s1");
    h.failing = {{"A", "s1"}, {"B", "s2"}};
    EXPECT_EQ(dominant_failure_stage(h), "s2");
    EXPECT_EQ(dominant_failure_stage(PumpHealth{}), "unknown");

    const struct {
        std::string_view text;
        std::string_view stage;
    } cases[] = {
        {"stage=quic: handshake timed out", "quic"},
        {"stage=tls more", "tls"},
        {"stage=seed-proof", "seed-proof"},
        {"stage=", ""},
        {"connect failed: stage=quic", "unknown"},
        {"", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(dial_failure_stage(c.text), c.stage) << c.text;
}

}  // namespace
}  // namespace vyn::store
