/*
 * Checks the link token of a shell: how it is made, how a key derived from it stamps and verifies
 * a line, how it is read from its file, and how it leads back to the shell that holds it. Minting
 * gives the text, the derived key signs bodies, and the lookup goes through the shell directories
 * under a root and compares their current tokens. Binding does the same lookup and then marks the
 * shell's record online. The tests write token files by hand, so they need no running shell.
 */
#include "vyn/hubs/shellhost/link_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::hubs::link_token_test {

namespace fs = std::filesystem;

// Has the shape of a minted token, 32 lower-case hex digits, which the lookup demands before it
// compares anything.
constexpr std::string_view token_a = "0123456789abcdef0123456789abcdef";

void write_token(const fs::path& shell_dir, std::string_view file, std::string_view text) {
    fs::create_directories(shell_dir);
    std::ofstream(shell_dir / file, std::ios::binary) << text;
}

TEST(LinkToken, MintedTokensAreThirtyTwoLowerHexAndFresh) {
    const auto first = link_token_mint();
    const auto second = link_token_mint();
    for (const auto& token : {first, second}) {
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    }
    // Two equal tokens in a row would let a line of an earlier launch pass under a later one.
    EXPECT_NE(first, second);
}

TEST(LinkToken, StampIsHmacOfBodyUnderTokenDigest) {
    // Known answer: HMAC-SHA-256 under SHA-256 of the token text.
    const auto key = link_key_derive(token_a);
    const std::string body = "<EVENT type=\"io\">hi</EVENT>";
    // The fixed answer pins both the key derivation and the layout of the line. A test that stamps
    // and then verifies would still pass if both sides changed together.
    EXPECT_EQ(link_stamp(key, body),
              "02228d26e69506047e3b41264e6ad7dbe36712b765e7c23991d34f77385457fe " + body);
}

TEST(LinkToken, TagCheckAcceptsOnlyTheExactDigestAsHex) {
    const auto key = link_key_derive(token_a);
    const std::string body = "line with blanks";
    const std::string tag = hmac_sha256_hex(key, body);
    std::string upper = tag;
    // The digest is compared by value, so the same hex digits in upper case are accepted.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string flipped = tag;
    // Swaps one digit for a different one that is still hex, so length and alphabet stay right and
    // only the value can give it away.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    struct Case {
        std::string name;
        std::string tag;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"exact", tag, true},
        {"upper case hex", upper, true},
        {"63 hex", tag.substr(0, 63), false},
        {"65 hex", tag + "0", false},
        {"non-hex character", tag.substr(0, 63) + "g", false},
        {"one bit off", flipped, false},
        {"empty", "", false},
        {"64 bytes of a 32-byte value twice", tag.substr(0, 32) + tag.substr(0, 32), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link_tag_verify(key, body, c.tag), c.ok) << c.name;
    // The tag itself is good in the last two checks; first the key is another one, then the body
    // has one more blank.
    EXPECT_FALSE(link_tag_verify(link_key_derive("other"), body, tag));
    EXPECT_FALSE(link_tag_verify(key, body + " ", tag));
}

// No token is the answer for a missing file, a blank one and one that is too long, so a caller has
// a single case to handle.
TEST(LinkToken, TokenFileReadsTrimmedAndBlankAsNone) {
    test_support::TempDir dir;
    EXPECT_FALSE(shell_link_token_read(dir.path));
    write_token(dir.path, link_token_file, "  \n");
    EXPECT_FALSE(shell_link_token_read(dir.path));
    write_token(dir.path, link_token_file, std::string("\t") + std::string(token_a) + "\r\n");
    EXPECT_EQ(shell_link_token_read(dir.path), std::string(token_a));
    // One byte over the limit is refused as a whole, not cut down to the limit.
    write_token(dir.path, link_token_file, std::string(link_token_file_max_bytes + 1, 'a'));
    EXPECT_FALSE(shell_link_token_read(dir.path));
}

// Builds owners and shells with real records under a temporary root, since the tests look shells
// up by walking that tree.
class LinkTokenFind : public ::testing::Test {
  protected:
    fs::path shell(std::string_view owner, std::string_view name) {
        // An owner is an endpoint: its directory holds its own record.
        write_token(root() / owner, "info.json", "{}");
        const auto dir = root() / owner / "shells" / name;
        // The function returns a value, so a fatal ASSERT cannot be used here.
        EXPECT_TRUE(store::shell_record_write(dir, store::shell_info_new(owner, "tool")));
        return dir;
    }
    fs::path root() const { return home_.path / "qavery"; }

  private:
    test_support::TempDir home_;
};

TEST_F(LinkTokenFind, FindsByCurrentTokenOnlyAndBindMarksOnline) {
    const auto a = shell("alice", "tool-0");
    const auto b = shell("bob", "tool-0");
    const std::string token_b = "fedcba9876543210fedcba9876543210";
    write_token(a, link_token_file, token_a);
    write_token(a, link_token_retired_file, token_b);
    // Both shells now have this token on disk, b as its current one and a as its retired one.
    write_token(b, link_token_file, token_b);

    EXPECT_EQ(shell_find_by_link_token(root(), token_a), (ShellRef{"alice", "tool-0"}));
    // b's token is a's retired one: only the current token counts.
    EXPECT_EQ(shell_find_by_link_token(root(), token_b), (ShellRef{"bob", "tool-0"}));

    // These are an empty token, 31 digits, 32 characters with a "g" at the end, and 33 digits.
    // Each is close to token_a, so a match by prefix would show up.
    for (std::string_view bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeg",
                                 "0123456789abcdef0123456789abcdef0"})
        EXPECT_FALSE(shell_find_by_link_token(root(), bad)) << bad;

    // The lookups above have changed nothing; only the bind that follows sets the status, and only
    // for the shell it found.
    EXPECT_EQ(store::shell_record_read(a)->status, "offline");
    EXPECT_EQ(shell_bind_by_link_token(root(), token_a), (ShellRef{"alice", "tool-0"}));
    EXPECT_EQ(store::shell_record_read(a)->status, "online");
    EXPECT_EQ(store::shell_record_read(b)->status, "offline");
}

TEST_F(LinkTokenFind, BindWithoutARecordBindsNothing) {
    const auto dir = root() / "alice" / "shells" / "tool-0";
    // The token matches, so what stops the bind is the missing record alone.
    write_token(dir, link_token_file, token_a);  // no info.json: not a shell
    EXPECT_FALSE(shell_bind_by_link_token(root(), token_a));
}

}  // namespace vyn::hubs::link_token_test
