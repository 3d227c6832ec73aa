#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "store_test_support.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/translation_errors.hpp"

namespace vyn::store {
namespace {

using testing::TempDir;
namespace limits = proto::limits;

void write(const Path& dir, const std::string& bytes) {
    std::ofstream(translation_errors_path(dir), std::ios::binary | std::ios::trunc) << bytes;
}

// The last lines that say something, as a person reads them: blank ones and
// a line cut by where the read began left out, none of it able to drive a
// terminal.
TEST(TranslationErrors, TheTailIsTheLastLinesThatSaySomething) {
    TempDir dir;
    EXPECT_TRUE(translation_errors_tail(dir.path()).empty()) << "no file";
    write(dir.path(), "");
    EXPECT_TRUE(translation_errors_tail(dir.path()).empty());
    write(dir.path(), "one\n\n  \r\ntwo\r\n");
    EXPECT_EQ(translation_errors_tail(dir.path()), (std::vector<std::string>{"one", "two"}));
    write(dir.path(), "a\nb\nc\nd\ne\nf\ng\nh");
    EXPECT_EQ(translation_errors_tail(dir.path()), (std::vector<std::string>{"c", "d", "e", "f", "g", "h"}));
    write(dir.path(), "red \x1b[31mtext\x07 \xc2\x9b" "2J end");
    EXPECT_EQ(translation_errors_tail(dir.path()), (std::vector<std::string>{"red ?[31mtext? ??2J end"}));
    // Past the bytes read from the end, the line the read began in is left out.
    write(dir.path(), std::string(limits::translation_printed_tail_bytes, 'x') + "\nlast\n");
    EXPECT_EQ(translation_errors_tail(dir.path()), (std::vector<std::string>{"last"}));
}

// Whatever the program wrote, the tail stays within its bounds and cuts no
// character in two.
TEST(TranslationErrors, AnyBytesGiveATailWithinItsBounds) {
    TempDir dir;
    std::mt19937 random(11);
    const std::vector<std::string> pieces = {"a", "b", " ", "\n", "\r", "\t", "\x1b", "\x7f", "\xc3\xa9", "\xe6\x97\xa5"};
    for (int round = 0; round < 300; ++round) {
        // Text of whole characters, or any bytes at all.
        const bool text = round % 2 == 0;
        const std::size_t size = random() % (3 * limits::translation_printed_tail_bytes);
        std::string bytes;
        while (bytes.size() < size)
            bytes += text ? pieces[random() % pieces.size()] : std::string(1, static_cast<char>(random() % 256));
        write(dir.path(), bytes);
        const auto tail = translation_errors_tail(dir.path());
        ASSERT_LE(tail.size(), limits::translation_printed_lines) << round;
        for (const auto& line : tail) {
            ASSERT_FALSE(line.empty()) << round;
            ASSERT_LE(line.size(), limits::translation_printed_line_bytes) << round;
            for (char c : line)
                ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) << round;
            // Not cut inside a character: its last byte is no lead byte of a longer one.
            if (text) {
                ASSERT_NE(static_cast<unsigned char>(line.back()) & 0xc0, 0xc0) << round;
            }
        }
    }
}

}  // namespace
}  // namespace vyn::store
