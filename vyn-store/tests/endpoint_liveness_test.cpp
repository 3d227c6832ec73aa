/*
 * Pins down how an endpoint directory's info.json, or a bare pid, is turned into online, unbound,
 * present and alive answers. Each test writes a record into a fresh temporary directory and then
 * calls the readers on it, so a result depends on the file's text and on whether the pid in play
 * is running. A status word decides first, and a pid is consulted when the word is missing or
 * null. The readers disagree about damaged files: the online check says no, while the presence
 * check falls back to the caller's pid.
 */
#include "vyn/store/endpoint_liveness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "store_test_support.hpp"
#include "vyn/testing/children.hpp"

namespace vyn::store::endpoint_liveness_test {
namespace {

using test_support::gone_pid;
using test_support::own_pid;
using testing::TempDir;

// The temporary stream is destroyed at the semicolon, so the text is flushed and closed before a
// reader opens the file. A second call replaces the earlier record.
void put(const std::filesystem::path& dir, const std::string& text) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "info.json", std::ios::binary) << text;
}

TEST(EndpointOnline, FollowsTheLivenessTable) {
    const auto live = std::to_string(own_pid());
    const auto dead = std::to_string(gone_pid());
    struct Case {
        const char* name;
        std::optional<std::string> record;  // none: no info.json at all
        bool online;
        bool unbound;
    };
    // An "online" word wins even over a dead pid, and "offline" over a live one. With a null
    // status the pid decides: live gives true, dead or 0 gives false. 4294967296 is 2^32, one past
    // the largest u32, and reads as offline, whereas -5 or a text pid is treated as if no pid were
    // given.
    const std::vector<Case> cases = {
        {"no record", std::nullopt, true, false},
        {"corrupt record", "{not json", false, false},
        {"online", R"({"status":"online","pid":)" + dead + "}", true, false},
        {"offline with a live pid", R"({"status":"offline","pid":)" + live + "}", false, false},
        {"capitalised", R"({"status":"Online"})", false, false},
        {"unbound", R"({"status":"unbound"})", false, true},
        {"null status, live pid", R"({"status":null,"pid":)" + live + "}", true, false},
        {"null status, dead pid", R"({"status":null,"pid":)" + dead + "}", false, false},
        {"null status, pid 0", R"({"status":null,"pid":0})", false, false},
        {"pid past u32", R"({"pid":4294967296})", false, false},
        {"negative pid counts as none", R"({"pid":-5})", true, false},
        {"text pid counts as none", R"({"pid":")" + dead + "\"}", true, false},
        {"neither status nor pid", R"({"id":"x"})", true, false},
        {"not an object", "[1,2]", true, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.record) put(dir.path(), *c.record);
        EXPECT_EQ(endpoint_is_online(dir.path()), c.online) << c.name;
        EXPECT_EQ(endpoint_is_unbound(dir.path()), c.unbound) << c.name;
    }
}

TEST(EndpointOnline, RecordReadTellsAbsentFromCorrupt) {
    TempDir dir;
    EXPECT_EQ(info_value_read(dir.path()).kind, InfoValue::Kind::Absent);
    put(dir.path(), "{\"a\":");
    EXPECT_EQ(info_value_read(dir.path()).kind, InfoValue::Kind::Corrupt);
    put(dir.path(), "{\"status\":\"online\"}");
    EXPECT_EQ(info_value_read(dir.path()).kind, InfoValue::Kind::Document);
    EXPECT_EQ(endpoint_status_text(dir.path()), "online");
    // Root ignores permission bits, so mode 0 would not block the read there. For other users an
    // unreadable file counts as absent, which makes the endpoint online.
    if (::geteuid() != 0) {
        ::chmod((dir / "info.json").c_str(), 0);
        EXPECT_EQ(info_value_read(dir.path()).kind, InfoValue::Kind::Absent);
        EXPECT_TRUE(endpoint_is_online(dir.path()));
    }
}

TEST(EndpointPresent, StatusWordElseTheCallersPid) {
    TempDir root;
    const auto dead = gone_pid();
    put(root / "u", R"({"status":"unbound"})");
    put(root / "off", R"({"status":"offline"})");
    put(root / "bad", "{");
    EXPECT_TRUE(endpoint_is_present("u", dead, root.path()));
    EXPECT_FALSE(endpoint_is_present("off", own_pid(), root.path()));
    EXPECT_TRUE(endpoint_is_present("bad", own_pid(), root.path()));
    EXPECT_FALSE(endpoint_is_present("bad", dead, root.path()));
    EXPECT_TRUE(endpoint_is_present("none", own_pid(), root.path()));
    EXPECT_FALSE(endpoint_is_present("none", dead, root.path()));
}

TEST(ProcessLivenessTest, ByPidAndStamp) {
    const auto me = own_pid();
    const auto stamp = sys::process_start_stamp(me);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(process_liveness(std::nullopt, *stamp), ProcessLiveness::Unknown);
    EXPECT_EQ(process_liveness(me, *stamp), ProcessLiveness::Alive);
    // A live pid with a different start stamp is another process that reused the number, so the
    // recorded one is gone.
    EXPECT_EQ(process_liveness(me, *stamp + 1), ProcessLiveness::Gone);
    EXPECT_EQ(process_liveness(me, std::nullopt), ProcessLiveness::Alive);
    EXPECT_EQ(process_liveness(gone_pid(), std::nullopt), ProcessLiveness::Gone);
    // As a signed 32-bit pid_t these become 0, the minimum and -1, which kill() takes as process
    // groups or every process.
    for (std::uint32_t out_of_range : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(process_liveness(out_of_range, std::nullopt), ProcessLiveness::Gone) << out_of_range;
        EXPECT_FALSE(process_exists(out_of_range));
    }
}

}  // namespace
}  // namespace vyn::store::endpoint_liveness_test
