/*
 * Exercises the storage of an API token in a directory and the replacement of the session id
 * inside an info record. The token tests use raw files next to the read and write calls, so they
 * can check exact bytes and mode bits. The session tests write a record first and then change it
 * with info_set_session_id, which needs the same .info.lock that the last test holds against it.
 */
#include "vyn/store/apitoken/api_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "store_test_support.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store::api_token_test {

using testing::TempDir;

// The stream is a temporary, so it is closed and its bytes have reached the file before the
// function returns.
void put_file(const Path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const Path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(ApiTokenFile, ReadTrimsAndTreatsBlankOrForeignAsNoToken) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"bare", "0123abcd", "0123abcd"},
        {"trailing line break", "0123abcd\n", "0123abcd"},
        {"surrounding blanks", " \t0123abcd\r\n", "0123abcd"},
        {"blank", " \n", std::nullopt},
        {"empty", "", std::nullopt},
        {"not utf-8", std::string("ab\xff", 3), std::nullopt},
        {"too long to be a token", std::string(8192, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.content) put_file(api_token_path_in(dir.path()), *c.content);
        EXPECT_EQ(read_api_token(dir.path()), c.expected) << c.name;
    }
}

TEST(ApiTokenFile, WriteIsExactAndPrivateEvenOverAWiderFile) {
    TempDir dir;
    const auto path = api_token_path_in(dir.path());
    put_file(path, "old");
    ::chmod(path.c_str(), 0644);
    // With the umask at 0 nothing is masked, so 0600 has to come from the write itself and not
    // from the 0644 file already there. The umask is process-wide and is put back before the
    // ASSERT, which may leave the test early.
    auto umask_before = ::umask(0);
    auto written = write_api_token(dir.path(), "feedface");
    ::umask(umask_before);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(mode_of(path), 0600u);
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "feedface");  // no line break added
    EXPECT_EQ(read_api_token(dir.path()), "feedface");
}

TEST(ApiTokenFile, MintGivesDistinct32DigitLowerHexTokens) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto token = mint_api_token();
        ASSERT_EQ(token.size(), 32u);
        for (char c : token)
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(ApiTokenFile, MatchIsExactOverBytes) {
    struct Case {
        std::string presented, stored;
        bool match;
    };
    // The last row gives explicit lengths because a plain literal would end at the NUL: both sides
    // would become "ab" and match, hiding the different fourth byte.
    const Case cases[] = {
        {"abcd", "abcd", true},
        {"", "", true},
        {"abcd", "abce", false},
        {"xbcd", "abcd", false},
        {"abcd\n", "abcd", false},  // a presented line break is part of the token
        {"abc", "abcd", false},
        {"ABCD", "abcd", false},
        {std::string("ab\0d", 4), std::string("ab\0e", 4), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api_token_matches(c.presented, c.stored), c.match) << c.presented << " vs " << c.stored;
}

TEST(InfoSessionRepin, ReplacesOnlyTheSessionUnderTheLock) {
    TempDir dir;
    auto record = info_json_new("a1", "2026-01-01T00:00:00Z", 4242, "s1", "ready");
    record.cwd = "/w";
    ASSERT_TRUE(info_write_locked(dir.path(), record));
    ASSERT_TRUE(info_set_session_id(dir.path(), "s2"));
    auto after = info_read(dir.path());
    ASSERT_TRUE(after);
    // Only the expected copy changes here; comparing whole records then catches any other field
    // the call altered, such as cwd.
    record.session_id = "s2";
    EXPECT_EQ(*after, record);
}

TEST(InfoSessionRepin, FailsWithoutARecordAndWithinItsBoundWhenTheLockIsHeld) {
    TempDir dir;
    EXPECT_FALSE(info_set_session_id(dir.path(), "s2"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "info.json"));

    ASSERT_TRUE(info_write_locked(dir.path(), info_json_new("a1", "t", 1, "s1", "ready")));
    auto held = sys::FileLock::acquire(dir.path() / ".info.lock");
    ASSERT_TRUE(held);
    const auto start = std::chrono::steady_clock::now();
    // The lock stays held throughout, so the call can end only by its 150 ms bound. The 2 s limit
    // below leaves room for a slow machine.
    auto repinned = info_set_session_id(dir.path(), "s2", std::chrono::milliseconds(150));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(repinned);
    EXPECT_TRUE(repinned.error().is(std::errc::timed_out));
    EXPECT_LT(took, std::chrono::seconds(2));
    // The lock is still held, so this read has to work without it.
    EXPECT_EQ(info_read(dir.path())->session_id, "s1");
}

}  // namespace vyn::store::api_token_test
