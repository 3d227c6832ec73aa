/*
 * Checks how registry files are written and how the .meta files of the registry are kept, on real
 * scratch directories. A write fills a temporary file and renames it over the target, so it can
 * fail before any rename or leave the temporary file behind. The repair-evict set gathers ids
 * until one take empties it, while the heard and refused maps hold a number for each id and drop
 * entries that do not fit. Damaged files are planted as raw text to show that reading survives
 * them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "vyn/proto/limits.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::store {
namespace {

using vyn::testing::read_text;
using vyn::testing::ScratchDir;
using vyn::testing::write_text;

TEST(RegistryFileWrite, TemporaryNamesAndSafeSubnetNames) {
    EXPECT_EQ(registry_temp_path("/r/lab.json"), std::filesystem::path("/r/lab.json.tmp"));
    // The last extension is replaced, not added to: heard.meta becomes heard.json.tmp. Only that
    // last part counts, so lab.team.json keeps its inner dot.
    EXPECT_EQ(registry_temp_path("/r/heard.meta"), std::filesystem::path("/r/heard.json.tmp"));
    EXPECT_EQ(registry_temp_path("/r/repair-evict.meta"), std::filesystem::path("/r/repair-evict.json.tmp"));
    EXPECT_EQ(registry_temp_path("/r/lab.team.json"), std::filesystem::path("/r/lab.team.json.tmp"));

    for (std::string_view ok : {"lab", "lab.team", "my subnet", "ünï"})
        EXPECT_TRUE(registry_subnet_name_ok(ok)) << ok;
    // A subnet name becomes a file name, so both kinds of separator, the dot names and control
    // characters are refused. nul and COM1 are device names on Windows and are refused here in
    // lower and upper case alike.
    for (std::string_view bad : {"", ".", "..", "../x", "a/b", "a\\b", "nul", "COM1", "a\nb", "a\x7f"})
        EXPECT_FALSE(registry_subnet_name_ok(bad)) << bad;
    EXPECT_EQ(registry_subnet_file("/r", "lab"), std::filesystem::path("/r/lab.json"));
    EXPECT_EQ(registry_subnet_file("/r", "../x"), std::nullopt);
    // The refused name is quoted in a message, and its newline must not split that message into
    // two lines.
    EXPECT_EQ(registry_unsafe_subnet_line("a\nb").find('\n'), std::string::npos);
}

TEST(RegistryFileWrite, WritesPrivatelyAndReplacesWhole) {
    ScratchDir dir;
    const auto path = dir / "lab.json";
    write_text(path, "old content that is longer");
    // With the mask cleared nothing strips bits from the mode the writer asks for, so the 0600
    // found below has to come from the writer itself. The mask belongs to the whole process and is
    // put back before an assertion can leave the test.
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
    // The pause is handed in, so the waits are noted down instead of slept and this half of the
    // test takes no real time.
    auto written =
        registry_file_write_with(path, "new", [&](std::chrono::milliseconds p) { pauses.push_back(p); });
    ASSERT_FALSE(written.has_value());
    // Each pause doubles the one before: 20 + 40 + 80 + 160 = 300 ms, the sum the timed call below
    // has to reach.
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
    // The parent directory is missing, so the temporary file cannot be created. Pauses belong to
    // failed renames, and a count of zero shows that the call gave up before reaching one.
    auto written = registry_file_write_with(dir / "missing" / "lab.json", "x",
                                            [&](std::chrono::milliseconds) { ++pauses; });
    EXPECT_FALSE(written.has_value());
    EXPECT_EQ(pauses, 0);
}

TEST(RepairEvictMeta, AddsSortedAndTakesOnce) {
    ScratchDir dir;
    const auto reg = dir / "registry";
    // The registry directory does not exist yet: a take finds nothing and reports nullopt, and the
    // first add has to create the directory.
    EXPECT_EQ(repair_evict_take(reg), std::nullopt);
    ASSERT_TRUE(repair_evict_add(reg, {"cc", "aa"}).has_value());
    ASSERT_TRUE(repair_evict_add(reg, {"bb", "aa"}).has_value());
    // The second add merges with the first, so aa, given twice, is stored once. The exact text is
    // pinned, with its order and its indent of two spaces.
    EXPECT_EQ(read_text(repair_evict_meta_path(reg)), "[\n  \"aa\",\n  \"bb\",\n  \"cc\"\n]");
    EXPECT_EQ(repair_evict_take(reg), (std::set<std::string>{"aa", "bb", "cc"}));
    EXPECT_FALSE(std::filesystem::exists(repair_evict_meta_path(reg)));
    EXPECT_EQ(repair_evict_take(reg), std::nullopt);
}

TEST(RepairEvictMeta, BadContentIsConsumedAsEmpty) {
    ScratchDir dir;
    // An empty set means that a file was there but held nothing usable, unlike nullopt for no file
    // at all. One wrong entry voids the whole list: from ["a", 2] not even a is kept. The file is
    // removed in each case, so the same bad text is not met twice.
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

// Adds and takes work on one file from two threads, and an id must not vanish when they overlap.
// Both sides are gathered in sets, so the test proves that no id is lost, not that each is handed
// out once.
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
    // The taker owns the taken set until it is joined, so this thread may touch it only
    // afterwards. The last take picks up ids added after the taker's final look.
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
    // Bad entries are dropped one by one: a negative number and a string go, and cc beside them
    // stays.
    write_text(heard_meta_path(dir.path()), R"({"aa": -1, "bb": "7", "cc": 9})");
    EXPECT_EQ(heard_meta_read(dir.path()), (std::map<std::string, std::uint64_t>{{"cc", 9}}));
    write_text(heard_meta_path(dir.path()), "[]");
    EXPECT_TRUE(heard_meta_read(dir.path()).empty());
}

// Pads the number with the hex letter a to 64 characters: 12 gives 62 letters and then 12. The
// padding is no decimal digit, so different numbers give different ids.
std::string node_id(std::uint64_t n) {
    std::string id = std::to_string(n);
    return std::string(64 - id.size(), 'a') + id;
}

// The members that refused this node: set at a refusal, taken out at an
// admission, written only when that changes anything, and never more than the
// bound, the oldest going first.
TEST(RefusedMeta, NotesRefusalsAndAdmissionsWithinItsBound) {
    ScratchDir dir;
    const auto path = refused_meta_path(dir.path());
    EXPECT_TRUE(refused_meta_read(dir.path()).empty());
    ASSERT_TRUE(refused_meta_note(dir.path(), node_id(1), true, 10).has_value());
    ASSERT_TRUE(refused_meta_note(dir.path(), node_id(2), true, 20).has_value());
    EXPECT_EQ(refused_meta_read(dir.path()),
              (std::map<std::string, std::uint64_t>{{node_id(1), 10}, {node_id(2), 20}}));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(refused_meta_note(dir.path(), node_id(1), false, 30).has_value());
    EXPECT_EQ(refused_meta_read(dir.path()), (std::map<std::string, std::uint64_t>{{node_id(2), 20}}));
    // An admission of a peer that never refused writes nothing.
    write_text(path, "planted");
    ASSERT_TRUE(refused_meta_note(dir.path(), node_id(3), false, 40).has_value());
    // The planted text is no JSON and any write would have replaced it, so finding it whole shows
    // that the file was left alone.
    EXPECT_EQ(read_text(path), "planted");
    // Nor is a name that is no node id kept.
    ASSERT_TRUE(refused_meta_note(dir.path(), "../../x", true, 50).has_value());
    EXPECT_EQ(read_text(path), "planted");

    // A file at the bound: each refusal more pushes out the oldest.
    const std::size_t bound = proto::limits::refused_by_nodes;
    // Stamps rise with the number, which makes node 0 the oldest. The three refusals that follow
    // push out nodes 0, 1 and 2, and node 3 becomes the oldest one kept.
    std::string full = "{";
    for (std::size_t i = 0; i < bound; ++i)
        full += (i ? ",\"" : "\"") + node_id(i) + "\":" + std::to_string(1000 + i);
    write_text(path, full + "}");
    for (std::size_t i = bound; i < bound + 3; ++i)
        ASSERT_TRUE(refused_meta_note(dir.path(), node_id(i), true, 1000 + i).has_value());
    const auto kept = refused_meta_read(dir.path());
    EXPECT_EQ(kept.size(), bound);
    EXPECT_FALSE(kept.contains(node_id(0))) << "the oldest goes first";
    EXPECT_FALSE(kept.contains(node_id(2)));
    EXPECT_TRUE(kept.contains(node_id(3)));
    EXPECT_TRUE(kept.contains(node_id(bound + 2)));
}

// The file is the home's: whatever it holds, the reader takes only node ids
// with unsigned stamps, never more than the bound, and never throws.
TEST(RefusedMeta, ReadsHostileTextWithinItsBound) {
    // The seed is fixed, so each run builds the same texts and a failure can be repeated.
    std::mt19937 rng(20261231);
    // 18446744073709551615 is the largest 64-bit unsigned value; the next entry is one more and no
    // longer fits.
    const std::vector<std::string> values = {"1", "-1", "\"7\"", "1.5", "null", "[]", "{}", "18446744073709551615",
                                             "18446744073709551616", "true"};
    // Only the first of these is 64 lowercase hex digits. The last is 62 letters and one two-byte
    // character: the right length in bytes, but not hex.
    const std::vector<std::string> keys = {node_id(7), std::string(64, 'A'), std::string(63, 'a'),
                                           std::string(65, 'a'), "", "../x", std::string(64, 'g'),
                                           std::string(62, 'a') + "\u00e9"};
    for (int round = 0; round < 400; ++round) {
        std::string text = "{";
        const int entries = static_cast<int>(rng() % 40);
        for (int e = 0; e < entries; ++e) {
            if (e) text += ",";
            const std::string key = rng() % 2 ? node_id(rng() % 5000) : keys[rng() % keys.size()];
            text += "\"" + key + "\":" + values[rng() % values.size()];
        }
        text += "}";
        // The text holds at least its two braces, so the modulus is never zero. The cut may fall
        // anywhere, even before the first brace.
        if (rng() % 4 == 0) text.erase(rng() % text.size());  // torn
        const auto read = refused_meta_parse(text);
        EXPECT_LE(read.size(), proto::limits::refused_by_nodes);
        for (const auto& [node, ms] : read) {
            EXPECT_EQ(node.size(), 64u) << text;
            EXPECT_EQ(node.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
        }
    }
    std::string many = "{";
    // Twice the bound, all with the same stamp: age cannot choose between them, and the bound must
    // hold even so.
    for (std::size_t i = 0; i < proto::limits::refused_by_nodes * 2; ++i)
        many += (i ? ",\"" : "\"") + node_id(i) + "\":1";
    many += "}";
    EXPECT_EQ(refused_meta_parse(many).size(), proto::limits::refused_by_nodes);
    for (std::string_view bad : {"", "[]", "null", "{", "\"x\"", "{\"a\":"})
        EXPECT_TRUE(refused_meta_parse(bad).empty()) << bad;
}

}  // namespace
}  // namespace vyn::store
