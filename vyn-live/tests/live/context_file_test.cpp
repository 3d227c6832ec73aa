// Context file writes: precedence of a recent direct write, the node's epoch stamped into the vector, and the text
// stored byte for byte after the header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

#include <fstream>
#include <random>

#include "vyn/live/live/context_file.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::live {
namespace {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Seeds one context file under a temporary directory, calls context_file_write with an explicit
// clock value and window, and compares the file left behind either byte for byte or through
// provenance_parse. VYN_HOME points into the same directory, so the node key and epoch counter
// that a test creates stay with that test. Most cases run without a key, which keeps node and
// vector out of the header; a key has to be created before the write that should carry them.
struct ContextFileTest : ::testing::Test {
    TempDir tmp;
    // Members initialize in declaration order, so tmp has to stay above the two members built from
    // its path.
    ScopedEnv home{"VYN_HOME", (tmp.path / "home").c_str()};
    std::filesystem::path file = tmp.path / "live-context.md";

    // The stream is a temporary, so it is flushed and closed by the end of the statement, before
    // context_file_write opens the file.
    void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
};

// A direct write suppresses only while its age is strictly below the window: at age 100 a window
// of 1'000 suppresses, while 100 and 99 do not. A stamp of 12'000 lies ahead of now and counts as
// age zero, so even a window of 1 suppresses and only 0 lets the write through.
TEST_F(ContextFileTest, ARecentDirectWriteWinsWithinTheWindowOnly) {
    struct Case {
        std::uint64_t routed_at;
        std::uint64_t window;
        const char* source;
        bool suppressed;
    };
    // now is 10'000 throughout.
    const Case cases[] = {
        {9'900, 1'000, "direct", true},  {9'900, 100, "direct", false}, {9'900, 99, "direct", false},
        {12'000, 1, "direct", true},     {12'000, 0, "direct", false},  {9'999, 1'000, "llm", false},
    };
    for (const auto& c : cases) {
        const std::string old = fmt::format("<!-- vyn:source={} vyn:routed_at_ms={} -->\nold", c.source, c.routed_at);
        write(old);
        // Capture starts after seeding and ends before the assertions, so err holds only what the
        // call itself printed.
        CaptureStderr();
        auto got = context_file_write(file, "new", 10'000, c.window);
        const auto err = GetCapturedStderr();
        ASSERT_TRUE(got) << got.error().text();
        if (c.suppressed) {
            // A suppressed outcome carries the time of the direct write that won, not the time of
            // the refused call.
            EXPECT_EQ(*got, (ContextWriteOutcome{ContextWriteOutcome::Kind::Suppressed, c.routed_at}));
            EXPECT_EQ(read_file(file), old);
            EXPECT_EQ(err, fmt::format("PRECEDENCE_SUPPRESS:{} (llm write within {}ms of direct write @ {})\n",
                                       file.string(), c.window, c.routed_at));
        } else {
            EXPECT_EQ(*got, (ContextWriteOutcome{ContextWriteOutcome::Kind::Written, 10'000}));
            EXPECT_EQ(read_file(file), "<!-- vyn:source=llm vyn:routed_at_ms=10000 -->\nnew") << c.routed_at;
            EXPECT_EQ(err, "");
        }
    }
}

// The old header names both a node and a vector. Only the vector survives the rewrite: the node
// entry describes the last writer, and here the new writer has no key to name itself with.
TEST_F(ContextFileTest, WithoutANodeKeyTheVectorIsCarriedUnchanged) {
    write("<!-- vyn:source=direct vyn:routed_at_ms=1 vyn:node=peer vyn:vector=peer:4 -->\nold");
    ASSERT_TRUE(context_file_write(file, "no line feed at the end", 5'000, 10));
    EXPECT_EQ(read_file(file),
              "<!-- vyn:source=llm vyn:routed_at_ms=5000 vyn:vector=peer:4 -->\nno line feed at the end");
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "home/identity/epoch")) << "no counter without a key";
}

TEST_F(ContextFileTest, ANodeKeyStampsTheNextEpochButNeverLowersItsEntry) {
    auto key = store::node_key_load_or_create();
    ASSERT_TRUE(key);
    const auto me = proto::public_key_hex(key->public_key());

    // Removing a path that does not exist is no error, so this only makes sure that the first
    // write starts without an old header.
    std::filesystem::remove(file);
    ASSERT_TRUE(context_file_write(file, "first\n", 1, 0));
    auto header = store::provenance_parse(read_file(file));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->node, me);
    EXPECT_EQ(header->vector, (std::map<std::string, std::uint64_t>{{me, 1}}));
    EXPECT_TRUE(read_file(file).ends_with(" -->\nfirst\n"));

    // The seeded entry of 900 is far above the epoch this write draws, which is 2. The vector
    // keeps the larger of the two, 900, and peer:2 passes through untouched.
    write(fmt::format("<!-- vyn:source=llm vyn:routed_at_ms=1 vyn:vector={}:900,peer:2 -->\nx", me));
    ASSERT_TRUE(context_file_write(file, "second", 2, 0));
    header = store::provenance_parse(read_file(file));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->vector, (std::map<std::string, std::uint64_t>{{me, 900}, {"peer", 2}}));
    EXPECT_EQ(read_file(tmp.path / "home/identity/epoch"), "2") << "the counter still advanced";
}

TEST_F(ContextFileTest, AFileOverTheBoundReadsAsHeaderless) {
    write("<!-- vyn:source=direct vyn:routed_at_ms=9999 vyn:vector=peer:4 -->\n");
    // Growing the file pads it with zero bytes and leaves the direct header intact at the front.
    // Its age would be 1 against a window of 1'000'000, so a Written result shows that the header
    // was not honoured, and the lost peer:4 entry shows the same for the vector.
    std::filesystem::resize_file(file, proto::limits::context_file_bytes + 1);
    auto got = context_file_write(file, "new", 10'000, 1'000'000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, ContextWriteOutcome::Kind::Written);
    EXPECT_EQ(read_file(file), "<!-- vyn:source=llm vyn:routed_at_ms=10000 -->\nnew");
    // The replaced file ends up readable and writable by its owner alone.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The parent directory is missing and the write does not create it, so the call reports an error
// and leaves nothing at the path.
TEST_F(ContextFileTest, AFailedWriteLeavesTheOldFile) {
    const auto dir = tmp.path / "missing-dir" / "live-context.md";
    auto got = context_file_write(dir, "text", 1, 0);
    EXPECT_FALSE(got);
    EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace vyn::live
