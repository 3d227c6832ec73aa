/*
 * Takes the node key file through minting, loading, refusal of damaged content and a race between
 * processes to mint first. The file tests work in temporary directories, reaching the key through
 * VYN_HOME or by handing a path to the _at functions. They compare the bytes on disk with the seed
 * in hex, so a load that rewrote or replaced a key would show.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store_test_support.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/testing/child_output.hpp"

namespace vyn::store {
namespace {

using testing::slurp;
using testing::TempDir;

const std::string corrupt_text =
    "node.key exists but is corrupt; restore it (or delete it to deliberately mint a NEW node identity — old "
    "trust/registry rows will not recognize this node)";

TEST(NodeKey, MintedOnceThenTheSameKeyEveryTime) {
    TempDir tmp;
    testing::EnvGuard env;
    // Set before the first call, since the functions without a path argument find the key below
    // this directory.
    env.set("VYN_HOME", (tmp / "home").string());
    // A plain load does not mint, so it fails while there is no file; it has to run before
    // node_key_load_or_create makes one.
    EXPECT_FALSE(node_key_load());
    auto first = node_key_load_or_create();
    ASSERT_TRUE(first) << first.error().text();
    Path file = tmp / "home/identity/node.key";
    std::string content = slurp(file);
    // 64 hex digits are the 32 bytes of the seed, with no newline after them.
    ASSERT_EQ(content.size(), 64u);
    EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(testing::mode_of(file), 0600u);
    EXPECT_EQ(testing::mode_of(tmp / "home/identity"), 0700u);
    EXPECT_EQ(testing::mode_of(tmp / "home"), 0700u);

    auto second = node_key_load_or_create();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->seed(), first->seed());
    EXPECT_EQ(proto::public_key_hex(second->public_key()), proto::public_key_hex(first->public_key()));
    EXPECT_EQ(node_key_load()->seed(), first->seed());
    EXPECT_EQ(node_key_seed_hex(*first), content);
}

TEST(NodeKey, ValidVariantsLoadAndAreNeverRewritten) {
    TempDir tmp;
    Path file = tmp / "node.key";
    std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    // The last variant starts with U+3000, a space of three bytes in UTF-8, so trimming has to
    // know more than the ASCII blanks.
    for (const std::string& content : {hex + "\n", "  " + hex + " \t", upper, "\u3000" + hex}) {
        std::ofstream(file, std::ios::binary) << content;
        auto key = node_key_load_or_create_at(file);
        ASSERT_TRUE(key) << content;
        EXPECT_EQ(proto::hex_encode(key->seed()), hex);
        // The key comes out the same for each variant, yet the file keeps its own blanks and
        // letter case.
        EXPECT_EQ(slurp(file), content);
        EXPECT_TRUE(node_key_read_at(file));
    }
}

TEST(NodeKey, CorruptOrUnreadableFilesAreReportedAndKept) {
    TempDir tmp;
    Path file = tmp / "node.key";
    std::string hex(64, 'a');
    std::string with_g = hex;
    with_g[10] = 'g';
    // 62 digits and a two-byte letter: the byte count is right, so only a check of the digits can
    // refuse it.
    std::string non_ascii = hex.substr(0, 62) + "é";  // 64 bytes
    for (const std::string& content : {hex.substr(0, 63), hex + "a", std::string(), with_g, non_ascii}) {
        std::ofstream(file, std::ios::binary) << content;
        auto key = node_key_load_or_create_at(file);
        ASSERT_FALSE(key) << content;
        EXPECT_EQ(key.error().kind, NodeKeyError::Kind::Corrupt);
        EXPECT_EQ(node_key_error_display(key.error()), corrupt_text);
        // The damaged bytes stay in place, so the owner can still restore or inspect them; no new
        // key is minted over them.
        EXPECT_EQ(slurp(file), content);
        EXPECT_FALSE(node_key_read_at(file));
    }
    // The byte 0xFF cannot occur in UTF-8. Such a file fails as Io, not as Corrupt, although its
    // length is 64 as well.
    std::ofstream(file, std::ios::binary) << "\xff" << hex.substr(1);
    auto not_utf8 = node_key_load_or_create_at(file);
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().kind, NodeKeyError::Kind::Io);
    EXPECT_TRUE(not_utf8.error().text().starts_with("node.key io: "));
    EXPECT_EQ(testing::names_in(tmp.path()), std::vector<std::string>{"node.key"}) << "nothing minted";

    // node.key is a regular file here, so nothing can exist or be created below it, and the
    // failure comes from the file system.
    auto blocked = node_key_load_or_create_at(tmp / "node.key" / "below");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, NodeKeyError::Kind::Io);
}

TEST(NodeKey, ParseHex) {
    EXPECT_EQ(node_key_parse_hex(std::string(64, 'F'))->at(0), 0xFF);
    EXPECT_FALSE(node_key_parse_hex(std::string(62, 'a')));
    // A blank and 63 digits make 64 characters, so the length passes and the blank is refused: the
    // trimming seen when loading a file is not part of this function.
    EXPECT_FALSE(node_key_parse_hex(" " + std::string(63, 'a')));
}

TEST(NodeKey, ConcurrentFirstMintsEndWithOneKeyThatEveryoneUses) {
    for (int round = 0; round < 5; ++round) {
        TempDir tmp;
        Path file = tmp / "identity" / "node.key";
        constexpr int procs = 4;
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        auto children = testing::fork_children(procs, [&](int) {
            auto key = node_key_load_or_create_at(file);
            // A line is at most 65 bytes, below the size up to which POSIX keeps pipe writes
            // whole, so lines of different children cannot mix.
            std::string line = (key ? node_key_seed_hex(*key) : std::string("ERR")) + "\n";
            (void)!::write(out[1], line.data(), line.size());
            return true;
        });
        ::close(out[1]);
        // The parent has closed its own write end by now; otherwise the pipe would not reach its
        // end after the children exit.
        const std::string text =
            test_support::capture_output({.outputs = {out[0]}, .children = children}).outputs[0];
        std::string stored = slurp(file);
        ASSERT_EQ(stored.size(), 64u);
        // All lines should be equal, so the order in which the children finish does not matter. An
        // "ERR", or a key that lost the race but was still returned, breaks the match.
        std::string expected;
        for (int p = 0; p < procs; ++p)
            expected += stored + "\n";
        EXPECT_EQ(text, expected);
        // The losers of the race leave no temporary file beside the key.
        EXPECT_EQ(testing::names_in(tmp / "identity"), std::vector<std::string>{"node.key"});
    }
}

}  // namespace
}  // namespace vyn::store
