/*
 * Checks the reading side of the registry directory and the lookup of the local node's id, both on
 * scratch directories. Files of good and bad names and contents are laid down first, then read
 * back through the caller's parser. Reading has to put up with whatever it finds: a missing
 * directory or an unusable key gives an empty result and leaves the disk unchanged.
 */
#include "vyn/store/registry_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vyn/proto/identity.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::store {
namespace {

using vyn::testing::ScratchDir;
using vyn::testing::write_text;

// With exceptions off a failed parse yields a discarded value, which is no object either, so
// broken text and valid JSON such as [] both come back as nullopt.
std::optional<nlohmann::json> parse_object(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

TEST(RegistryFiles, ReadsOnlyParsableFilesWithTheExactExtension) {
    ScratchDir dir;
    write_text(dir / "a.json", R"({"by_id": {}})");
    write_text(dir / "b.json", "not json");
    write_text(dir / "c.JSON", R"({"by_id": {}})");
    write_text(dir / "d.txt", R"({"by_id": {}})");
    write_text(dir / ".json", R"({"by_id": {}})");
    write_text(dir / "lab.team.json", R"({"n": 2})");
    // The text would parse; it is the name, which is not valid UTF-8, that keeps this file out of
    // the map.
    write_text(dir / "bad\xff.json", R"({"n": 3})");
    std::filesystem::create_directory(dir / "dir.json");
    auto map = registry_file_read<nlohmann::json>(dir.path(), parse_object);
    std::vector<std::string> names;
    for (const auto& [name, doc] : map)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "lab.team"}));
    EXPECT_EQ(map["lab.team"]["n"], 2);
}

TEST(RegistryFiles, AMissingDirectoryGivesAnEmptyMap) {
    ScratchDir dir;
    EXPECT_TRUE(registry_file_read<nlohmann::json>(dir / "missing", parse_object).empty());
    EXPECT_EQ(registry_dir_path_in("/h"), std::filesystem::path("/h/identity/registry"));
}

TEST(LocalNodeId, EmptyWithoutAUsableKeyAndNeverMinted) {
    ScratchDir dir;
    const auto key_path = dir / "identity" / "node.key";
    EXPECT_EQ(local_node_id_or_empty_at(key_path), "");
    EXPECT_FALSE(std::filesystem::exists(key_path));

    // A damaged key is reported as no id and kept byte for byte, never replaced by a new one.
    write_text(key_path, "corrupt");
    EXPECT_EQ(local_node_id_or_empty_at(key_path), "");
    EXPECT_EQ(vyn::testing::read_text(key_path), "corrupt");

    std::filesystem::remove(key_path);
    auto key = store::node_key_load_or_create_at(key_path);
    ASSERT_TRUE(key.has_value());
    const std::string id = local_node_id_or_empty_at(key_path);
    EXPECT_EQ(id, proto::public_key_hex(key->public_key()));
    EXPECT_EQ(id.size(), 64u);
}

}  // namespace
}  // namespace vyn::store
