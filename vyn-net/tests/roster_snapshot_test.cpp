// The command line's registry snapshot over a real directory, with its traces.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include <string>

#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::net::registry::roster_snapshot_test {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

const std::string lab = R"({"by_id": {}, "node_labels": {}})";

TEST(RosterSnapshot, TakesOnlyParsableJsonFilesByNameAndLeavesTheRestOut) {
    test_support::TempDir tmp;
    put(tmp.path / "b.json", lab);
    put(tmp.path / "a.json", lab);
    put(tmp.path / "lab.JSON", lab);
    put(tmp.path / "lab.json.tmp", lab);
    put(tmp.path / "bad.json", "{not json");
    fs::create_directory(tmp.path / "x.json");  // listed, fails at reading

    const auto snapshot = roster_snapshot_read(tmp.path);
    std::vector<std::string> names;
    for (const auto& [name, registry] : snapshot) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// A registry file is written from what peers advertise: one past the home
// documents' bound is left out unread, however well it would parse.
TEST(RosterSnapshot, AFilePastTheDocumentBoundIsLeftOut) {
    test_support::TempDir tmp;
    put(tmp.path / "lab.json", lab);
    put(tmp.path / "huge.json", lab + std::string(proto::limits::home_document_bytes, ' '));
    const auto snapshot = roster_snapshot_read(tmp.path);
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_TRUE(snapshot.contains("lab"));
}

TEST(RosterSnapshot, AMissingDirectoryIsAnEmptySnapshot) {
    test_support::TempDir tmp;
    EXPECT_TRUE(roster_snapshot_read(tmp.path / "registry").empty());
}

// A node that said goodbye as it stopped, or that the daemon knows is offline
// without one (killed: its connection ended and a dial since went
// unanswered), holds no endpoint live in what the commands read, whatever
// rows it left: its own and only its own read Offline, until it connects
// again; a note names no row of another node.
TEST(RosterSnapshot, TheRowsOfADepartedOrOfflineNodeReadOffline) {
    using Note = store::IoResult<void> (*)(const std::filesystem::path&, std::string_view, bool, std::uint64_t);
    const std::pair<const char*, Note> notes[] = {{"departed", &store::departed_meta_note},
                                                  {"offline", &store::offline_meta_note}};
    for (const auto& [what, note] : notes) {
        SCOPED_TRACE(what);
        test_support::TempDir tmp;
        const std::string gone(64, 'a'), here(64, 'b');
        SubnetRegistry registry;
        for (const auto& node : {gone, here}) {
            Instance row;
            row.node = node;
            row.status = Status::Active;
            registry.by_id["frank"].push_back(row);
        }
        put(tmp.path / "lab.json", subnet_registry_file_text(registry));
        auto status_of = [&](const RosterSnapshot& snapshot) {
            std::map<std::string, Status> out;
            for (const auto& row : snapshot.at("lab").by_id.at("frank")) out[row.node] = row.status;
            return out;
        };
        const std::map<std::string, Status> live{{gone, Status::Active}, {here, Status::Active}};
        const std::map<std::string, Status> marked{{gone, Status::Offline}, {here, Status::Active}};
        EXPECT_EQ(status_of(roster_snapshot_read(tmp.path)), live);
        ASSERT_TRUE(note(tmp.path, gone, true, 10));
        EXPECT_EQ(status_of(roster_snapshot_read(tmp.path)), marked);
        // Connected again: live as its rows say.
        ASSERT_TRUE(note(tmp.path, gone, false, 20));
        EXPECT_EQ(status_of(roster_snapshot_read(tmp.path)), live);
    }
}

// What a daemon's earlier run knew offline is no knowledge for the next: the
// start clears it, and the node's rows read live again (a goodbye stays).
TEST(RosterSnapshot, AClearedOfflineNoteLeavesTheRowsLive) {
    test_support::TempDir tmp;
    const std::string gone(64, 'a');
    SubnetRegistry registry;
    Instance row;
    row.node = gone;
    row.status = Status::Active;
    registry.by_id["frank"].push_back(row);
    put(tmp.path / "lab.json", subnet_registry_file_text(registry));
    ASSERT_TRUE(store::offline_meta_note(tmp.path, gone, true, 10));
    EXPECT_EQ(roster_snapshot_read(tmp.path).at("lab").by_id.at("frank").front().status, Status::Offline);
    ASSERT_TRUE(store::offline_meta_clear(tmp.path));
    EXPECT_TRUE(store::offline_meta_read(tmp.path).empty());
    EXPECT_EQ(roster_snapshot_read(tmp.path).at("lab").by_id.at("frank").front().status, Status::Active);
    // Nothing to clear is no error.
    test_support::TempDir empty;
    EXPECT_TRUE(store::offline_meta_clear(empty.path));
}

}  // namespace vyn::net::registry::roster_snapshot_test
