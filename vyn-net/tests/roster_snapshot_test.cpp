// The command line's registry snapshot over a real directory, with its traces.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>
#include <string>

#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/proto/limits.hpp"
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

}  // namespace vyn::net::registry::roster_snapshot_test
