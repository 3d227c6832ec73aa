// The opener of a peer stream: its first line, collected across chunks, kept
// only up to its bound.

#include "vyn/wire/stream_opener.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "vyn/proto/limits.hpp"

namespace vyn::wire {
namespace {

// Lengths below are derived from this limit, so the tests follow it when it changes. It must be at
// least 3, or the range 1 to `bound / 3` used for the random cuts would be empty.
constexpr std::size_t bound = proto::limits::stream_opener_bytes;

// Feeds every chunk before asking, including those after the line has ended or grown too long. The
// answer is copied into its own string because the StreamOpener ends with this call.
std::optional<std::string> opener_of(const std::vector<std::string>& chunks) {
    StreamOpener opener;
    for (const auto& chunk : chunks)
        opener.feed(chunk);
    auto got = opener.opener();
    return got ? std::optional<std::string>(*got) : std::nullopt;
}

std::string as(std::size_t n) {
    return std::string(n, 'a');
}

TEST(StreamOpener, FirstLineAcrossChunksUpToTheBound) {
    struct Case {
        std::string_view name;
        std::vector<std::string> chunks;
        std::optional<std::string> opener;
    };
    // The bound counts the line without its line feed, so `bound` bytes plus "\n" still pass. An
    // empty string is an opener, while nullopt means unfinished or too long. Once a line has
    // passed the bound, a later line feed does not bring it back. The row with a zero byte gives
    // its length, as the literal would otherwise stop there.
    const Case cases[] = {
        {"one chunk", {"{\"kind\":\"sync\"}\n{\"more\":1}\n"}, "{\"kind\":\"sync\"}"},
        {"no data yet", {}, std::nullopt},
        {"line not ended", {"{\"kind\""}, std::nullopt},
        {"empty first line is an empty opener", {"\nnext line\n"}, ""},
        {"empty line after empty chunks", {"", "", "\n"}, ""},
        {"split over chunks", {"{\"ki", "", "nd\":", "\"web\"}", "\nrest"}, "{\"kind\":\"web\"}"},
        {"later lines change nothing", {"first\n", "second\n"}, "first"},
        {"bytes are kept as they are", {std::string("a\0\r\xff", 4), "\n"}, std::string("a\0\r\xff", 4)},
        {"exactly the bound", {as(bound) + "\n"}, as(bound)},
        {"exactly the bound over chunks", {as(bound / 2), as(bound - bound / 2), "\nrest"}, as(bound)},
        {"bound reached, then its line feed", {as(bound), "\n"}, as(bound)},
        {"one past the bound, ended", {as(bound + 1) + "\n"}, std::nullopt},
        {"one past the bound, unended", {as(bound + 1)}, std::nullopt},
        {"one past the bound, line feed later", {as(bound + 1), "\n", "x\n"}, std::nullopt},
        {"bound reached, one more byte", {as(bound), "a\n"}, std::nullopt},
        {"grows past the bound in small chunks", {as(bound - 1), "a", "a", "\n"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(opener_of(c.chunks), c.opener);
    }
}

// However the bytes are cut into chunks, the opener is that of the whole: the
// bytes before the first line feed when there are at most `bound` of them.
TEST(StreamOpener, ChunkBoundariesNeverChangeTheOpener) {
    // A fixed seed repeats the same rounds on each run, so the round number in a trace is enough
    // to find a failure again.
    std::mt19937_64 rng(0x6f70656e);
    auto pick = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    const std::size_t line_lengths[] = {0, 1, 2, bound - 1, bound, bound + 1, bound + 2};
    for (int round = 0; round < 200; ++round) {
        const std::size_t line = round % 3 == 0 ? pick(0, bound + 8) : line_lengths[pick(0, 6)];
        std::string stream;
        stream.reserve(line + 64);
        for (std::size_t i = 0; i < line; ++i) {
            const auto byte = pick(0, 255);
            // A line feed (10) becomes 11, so this part is exactly `line` bytes long with no early
            // end.
            stream.push_back(static_cast<char>(byte == '\n' ? byte + 1 : byte));
        }
        if (pick(0, 4) != 0) stream.push_back('\n');
        const std::size_t tail = pick(0, 40);
        for (std::size_t i = 0; i < tail; ++i)
            stream.push_back(static_cast<char>(pick(0, 255)));

        // Searched for rather than taken from `line`: when no line feed was added, the random tail
        // may hold one, which makes the first line longer.
        const auto line_feed = stream.find('\n');
        std::optional<std::string> want;
        // The index equals the number of bytes before the line feed, so an index of `bound` is
        // still accepted.
        if (line_feed != std::string::npos && line_feed <= bound) want = stream.substr(0, line_feed);

        // Cuts: mostly large chunks, sometimes single bytes around the bound.
        std::vector<std::string> chunks;
        std::size_t at = 0;
        while (at < stream.size()) {
            // A size of 0 adds an empty chunk and leaves `at` where it is.
            std::size_t size = pick(0, 3) == 0 ? pick(0, 2) : pick(1, bound / 3);
            if (at + size > bound - 2 && at < bound + 2) size = pick(0, 2);
            size = std::min(size, stream.size() - at);
            chunks.push_back(stream.substr(at, size));
            at += size;
        }
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << " line " << line << " chunks " << chunks.size());
        EXPECT_EQ(opener_of(chunks), want);
    }
}

}  // namespace
}  // namespace vyn::wire
