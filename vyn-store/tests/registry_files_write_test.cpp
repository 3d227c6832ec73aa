#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vyn/store/registry_files.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::store {
namespace {

using vyn::testing::read_text;
using vyn::testing::ScratchDir;
using vyn::testing::write_text;

TEST(RegistryFileWrite, TemporaryNamesAndSafeSubnetNames) {
    EXPECT_EQ(registry_temp_path("/r/lab.json"), std::filesystem::path("/r/lab.json.tmp"));
    EXPECT_EQ(registry_temp_path("/r/heard.meta"), std::filesystem::path("/r/heard.json.tmp"));
    EXPECT_EQ(registry_temp_path("/r/repair-evict.meta"), std::filesystem::path("/r/repair-evict.json.tmp"));
    EXPECT_EQ(registry_temp_path("/r/lab.team.json"), std::filesystem::path("/r/lab.team.json.tmp"));

    for (std::string_view ok : {"lab", "lab.team", "my subnet", "ünï"})
        EXPECT_TRUE(registry_subnet_name_ok(ok)) << ok;
    for (std::string_view bad : {"", ".", "..", "../x", "a/b", "a\\b", "nul", "COM1", "a\nb", "a\x7f"})
        EXPECT_FALSE(registry_subnet_name_ok(bad)) << bad;
    EXPECT_EQ(registry_subnet_file("/r", "lab"), std::filesystem::path("/r/lab.json"));
    EXPECT_EQ(registry_subnet_file("/r", "../x"), std::nullopt);
    EXPECT_EQ(registry_unsafe_subnet_line("a\nb").find('\n'), std::string::npos);
}

TEST(RegistryFileWrite, WritesPrivatelyAndReplacesWhole) {
    ScratchDir dir;
    const auto path = dir / "lab.json";
    write_text(path, "old content that is longer");
    const mode_t old_mask = ::umask(0);
    auto written = registry_file_write(path, "{}");
    ::umask(old_mask);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(read_text(path), "{}");
    EXPECT_FALSE(std::filesystem::exists(dir / "lab.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RegistryFileWrite, ARenameThatKeepsFailingSleeps300MsAndLeavesTheTemporaryFile) {
    ScratchDir dir;
    // A directory with an entry cannot be replaced by a file: every rename fails.
    const auto path = dir / "lab.json";
    std::filesystem::create_directories(path / "inside");
    std::vector<std::chrono::milliseconds> pauses;
    auto written =
        registry_file_write_with(path, "new", [&](std::chrono::milliseconds p) { pauses.push_back(p); });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{
                          std::chrono::milliseconds(20), std::chrono::milliseconds(40),
                          std::chrono::milliseconds(80), std::chrono::milliseconds(160)}));
    EXPECT_EQ(read_text(dir / "lab.json.tmp"), "new");

    // The real sleep costs the same 300 ms.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(registry_file_write(path, "again").has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

TEST(RegistryFileWrite, AWriteThatFailsTriesNoRename) {
    ScratchDir dir;
    int pauses = 0;
    auto written = registry_file_write_with(dir / "missing" / "lab.json", "x",
                                            [&](std::chrono::milliseconds) { ++pauses; });
    EXPECT_FALSE(written.has_value());
    EXPECT_EQ(pauses, 0);
}

TEST(RepairEvictMeta, AddsSortedAndTakesOnce) {
    ScratchDir dir;
    const auto reg = dir / "registry";
    EXPECT_EQ(repair_evict_take(reg), std::nullopt);
    ASSERT_TRUE(repair_evict_add(reg, {"cc", "aa"}).has_value());
    ASSERT_TRUE(repair_evict_add(reg, {"bb", "aa"}).has_value());
    EXPECT_EQ(read_text(repair_evict_meta_path(reg)), "[\n  \"aa\",\n  \"bb\",\n  \"cc\"\n]");
    EXPECT_EQ(repair_evict_take(reg), (std::set<std::string>{"aa", "bb", "cc"}));
    EXPECT_FALSE(std::filesystem::exists(repair_evict_meta_path(reg)));
    EXPECT_EQ(repair_evict_take(reg), std::nullopt);
}

TEST(RepairEvictMeta, BadContentIsConsumedAsEmpty) {
    ScratchDir dir;
    for (const char* text : {"not json", "{\"a\": 1}", "[\"a\", 2]", ""}) {
        write_text(repair_evict_meta_path(dir.path()), text);
        EXPECT_EQ(repair_evict_take(dir.path()), std::set<std::string>{}) << text;
        EXPECT_FALSE(std::filesystem::exists(repair_evict_meta_path(dir.path()))) << text;
    }
    // A bad file does not block adding: the sweep starts afresh.
    write_text(repair_evict_meta_path(dir.path()), "garbage");
    ASSERT_TRUE(repair_evict_add(dir.path(), {"aa"}).has_value());
    EXPECT_EQ(repair_evict_take(dir.path()), std::set<std::string>{"aa"});
}

TEST(RepairEvictMeta, ConcurrentAddersAndTakersLoseNoId) {
    ScratchDir dir;
    std::set<std::string> taken;
    std::atomic<bool> done{false};
    std::thread taker([&] {
        while (!done.load()) {
            if (auto ids = repair_evict_take(dir.path())) taken.insert(ids->begin(), ids->end());
        }
    });
    std::set<std::string> added;
    for (int i = 0; i < 200; ++i) {
        const std::string id = "n" + std::to_string(i);
        ASSERT_TRUE(repair_evict_add(dir.path(), {id}).has_value());
        added.insert(id);
    }
    done.store(true);
    taker.join();
    if (auto rest = repair_evict_take(dir.path())) taken.insert(rest->begin(), rest->end());
    EXPECT_EQ(taken, added);
}

TEST(HeardMeta, ReadsWhatItWritesAndSkipsBadEntries) {
    ScratchDir dir;
    EXPECT_TRUE(heard_meta_read(dir.path()).empty());
    write_text(heard_meta_path(dir.path()), heard_meta_text({{"aa", 5}, {"bb", 7}}));
    EXPECT_EQ(heard_meta_read(dir.path()), (std::map<std::string, std::uint64_t>{{"aa", 5}, {"bb", 7}}));
    write_text(heard_meta_path(dir.path()), R"({"aa": -1, "bb": "7", "cc": 9})");
    EXPECT_EQ(heard_meta_read(dir.path()), (std::map<std::string, std::uint64_t>{{"cc", 9}}));
    write_text(heard_meta_path(dir.path()), "[]");
    EXPECT_TRUE(heard_meta_read(dir.path()).empty());
}

}  // namespace
}  // namespace vyn::store
