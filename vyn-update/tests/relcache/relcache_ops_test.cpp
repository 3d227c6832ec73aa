/*
 * Checks the small helpers of the release cache one by one: how artifact names become file names,
 * when an artifact counts as present, and how loosely typed JSON members and errors are read. Only
 * the presence test touches the file system, in a scratch directory.
 */
#include "vyn/update/relcache/relcache_ops.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "vyn/proto/platform.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::update::relcache_ops_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(RelcacheOps, ArtifactNamesKeepOnlySafeCharacters) {
    struct Case {
        std::string_view name, want;
    };
    // The last literal is split in two because a hex escape takes every hex digit that follows,
    // and "b" is one. In "../.." the dots stay and only the slash changes, which is enough to
    // leave a single path component.
    for (const auto& c : std::initializer_list<Case>{
             {"x86_64-pc-windows-msvc", "x86_64-pc-windows-msvc"},
             {"x86_64-unknown-linux-gnu", "x86_64-unknown-linux-gnu"},
             {"a/b c", "a_b_c"},
             {"../..", ".._.."},
             {"\xC3\xA9t\xC3\xA9", "_t_"},      // one "_" per character, not per byte
             {"\xF0\x9F\x98\x80x", "_x"},       // a four-byte character
             {"a\xFF" "b", "a_b"},              // a stray byte is a character of its own
         })
        EXPECT_EQ(sanitize_artifact_name(c.name), c.want) << c.name;
    // The slashes of the name are gone, so the file stays directly under artifacts and ".." cannot
    // climb out.
    EXPECT_EQ(relcache_artifact_path("/cache", "a/../b"), fs::path("/cache/artifacts/a_.._b.bin"));
}

TEST(RelcacheOps, AnArtifactCountsAsPresentWhenAnythingStandsAtItsPath) {
    vyn::testing::ScratchDir dir;
    const auto triple = std::string(proto::platform_triple());
    EXPECT_FALSE(staged_artifact_present(dir.path(), triple));
    fs::create_directories(relcache_artifact_path(dir.path(), triple));  // a directory, not a file
    EXPECT_TRUE(staged_artifact_present(dir.path(), triple));
    EXPECT_FALSE(staged_artifact_present(dir.path(), "other-triple"));
}

TEST(RelcacheOps, DigestsAndMembersReadLeniently) {
    // The two bytes of the non-ASCII letter must come through untouched.
    EXPECT_EQ(text_to_ascii_lowercase("ABCDEF0123\xC3\x89z"), "abcdef0123\xC3\x89z");
    EXPECT_FALSE(text_is_non_empty(""));
    EXPECT_TRUE(text_is_non_empty(" "));

    const Json doc = Json::parse(R"({"n": 3, "neg": -3, "frac": 3.5, "s": "3", "e": "", "big": 18446744073709551615})");
    EXPECT_EQ(json_value_u64(doc["n"]), std::optional<std::uint64_t>(3));
    EXPECT_EQ(json_value_u64(doc["big"]), std::optional<std::uint64_t>(18446744073709551615ull));
    // The library stores a number built from an int as signed and a parsed 3 as unsigned; both
    // forms must be read.
    EXPECT_EQ(json_value_u64(Json(3)), std::optional<std::uint64_t>(3));
    for (const char* k : {"neg", "frac", "s"}) EXPECT_EQ(json_value_u64(doc[k]), std::nullopt) << k;
    EXPECT_EQ(json_value_text(doc["s"]), std::optional<std::string>("3"));
    // An empty string is still a value here; telling it from real text is left to
    // text_is_non_empty.
    EXPECT_EQ(json_value_text(doc["e"]), std::optional<std::string>(""));
    EXPECT_EQ(json_value_text(doc["n"]), std::nullopt);

    std::map<std::string, UpdateArtifactMetadata> artifacts;
    artifacts["x86_64-pc-windows-msvc"].artifact_sha256 = "AA";
    // An entry for another platform does not count, so this needs a host whose triple is not the
    // one above.
    EXPECT_EQ(platform_artifact_entry(artifacts), nullptr);
    artifacts[std::string(proto::platform_triple())].artifact_sha256 = "BB";
    ASSERT_NE(platform_artifact_entry(artifacts), nullptr);
    EXPECT_EQ(platform_artifact_entry(artifacts)->artifact_sha256, "BB");

    // The exception's message is kept word for word as the detail.
    auto err = json_error_as_invalid_data(std::runtime_error("invalid UTF-8 byte at index 3"));
    EXPECT_TRUE(err.is(std::errc::illegal_byte_sequence));
    EXPECT_EQ(err.detail, "invalid UTF-8 byte at index 3");
}

}  // namespace vyn::update::relcache_ops_test
