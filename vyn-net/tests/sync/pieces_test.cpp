// Cutting a transfer into pieces and putting it back together from pieces in
// any order, within the receiver's cap.
#include "vyn/net/sync/pieces.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vyn/proto/base64.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::net::sync {
namespace {

// Checks cutting, reassembly and base64 reading around one limit, 65536 bytes a piece. pattern
// makes the data and cut_all drains a cutter into a list, which the cutter test compares and the
// first assembler test places in both orders. The refusal test keeps one assembler and one file
// from start to end, so each step relies on what the earlier ones left there.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    // The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, but byte 65536 is
    // 261 & 0xff = 5, so a piece taken from the wrong offset does not compare equal.
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return out;
}

std::vector<Piece> cut_all(PieceCutter cutter) {
    std::vector<Piece> out;
    for (;;) {
        auto piece = cutter.next();
        EXPECT_TRUE(piece.has_value());
        // A failed read and the normal end both stop the loop, but the failure has already been
        // recorded by the expectation above.
        if (!piece || !*piece) return out;
        out.push_back(std::move(**piece));
    }
}

TEST(PieceCutter, CutsAtTheMostAPieceAndStopsAtTheEnd) {
    const std::string bytes = pattern(65537);
    const auto pieces = cut_all(PieceCutter::over_bytes(bytes));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].offset, 0u);
    EXPECT_EQ(pieces[0].bytes.size(), 65536u);
    EXPECT_EQ(pieces[1].offset, 65536u);
    EXPECT_EQ(pieces[1].bytes, bytes.substr(65536));
    // An exact multiple of the limit leaves no empty piece behind it.
    EXPECT_EQ(cut_all(PieceCutter::over_bytes(pattern(65536))).size(), 1u);
    EXPECT_TRUE(cut_all(PieceCutter::over_bytes("")).empty());

    vyn::testing::ScratchDir dir;
    vyn::testing::write_text(dir / "f", bytes);
    auto fd = sys::open_read(dir / "f");
    ASSERT_TRUE(fd.has_value());
    EXPECT_EQ(cut_all(PieceCutter::over_file(*fd)), pieces);
    // Offsets count from the start of the file, not from where cutting began. The descriptor has
    // already been read to its end by the cutter before, and must still serve this one.
    const auto tail = cut_all(PieceCutter::over_file(*fd, 65000));
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].offset, 65000u);
    EXPECT_EQ(tail[0].bytes, bytes.substr(65000));
    // Starting at 1048576, far past the file's end, is an ordinary end and not an error.
    EXPECT_TRUE(cut_all(PieceCutter::over_file(*fd, 1u << 20)).empty());
}

TEST(PieceAssembler, ReassemblesInEitherOrderIntoAPrivateFile) {
    const std::string bytes = pattern(65537);
    auto pieces = cut_all(PieceCutter::over_bytes(bytes));
    vyn::testing::ScratchDir dir;
    for (bool reversed : {false, true}) {
        // Reversed, the one-byte piece at 65536 lands first, beyond anything written, and the
        // larger piece then fills the gap before it.
        if (reversed) std::reverse(pieces.begin(), pieces.end());
        const auto path = dir / (reversed ? "rev" : "fwd");
        auto assembler = PieceAssembler::create(path, bytes.size());
        ASSERT_TRUE(assembler.has_value());
        for (const auto& piece : pieces)
            ASSERT_TRUE(assembler->place(piece).has_value());
        // The end is the furthest byte placed: in the reversed run the last piece stops at 65536,
        // yet 65537 is expected.
        EXPECT_EQ(assembler->end(), bytes.size());
        EXPECT_EQ(vyn::testing::read_text(path), bytes);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(PieceAssembler, RefusesPiecesPastTheCapAndLeavesTheFileAsItWas) {
    vyn::testing::ScratchDir dir;
    const auto path = dir / "f";
    auto assembler = PieceAssembler::create(path, 100);
    ASSERT_TRUE(assembler.has_value());
    ASSERT_TRUE(assembler->place(0, "hello").has_value());
    const std::string big(65537, 'x');
    // With a cap of 100, 96 + 5 = 101 is one too far, and offset 101 is refused even with no
    // bytes. UINT64_MAX - 1 + 5 wraps to 3, which a plain comparison of the sum would accept. The
    // big piece breaks both limits, and its size is what gets reported.
    const struct {
        std::uint64_t offset;
        std::string_view bytes;
        PlaceError::Kind kind;
    } refused[] = {
        {96, "hello", PlaceError::Kind::PastCap},
        {101, "", PlaceError::Kind::PastCap},
        {UINT64_MAX - 1, "hello", PlaceError::Kind::PastCap},  // the end wraps
        {UINT64_MAX, "", PlaceError::Kind::PastCap},
        {0, big, PlaceError::Kind::TooLarge},
    };
    for (const auto& piece : refused) {
        auto placed = assembler->place(piece.offset, piece.bytes);
        ASSERT_FALSE(placed.has_value()) << piece.offset;
        EXPECT_EQ(placed.error().kind, piece.kind) << piece.offset;
    }
    EXPECT_EQ(vyn::testing::read_text(path), "hello");
    EXPECT_EQ(assembler->end(), 5u);
    // An empty piece is taken but places nothing, so the end does not move.
    EXPECT_TRUE(assembler->place(60, "").has_value());
    EXPECT_EQ(assembler->end(), 5u);
    EXPECT_EQ(vyn::testing::read_text(path), "hello");
    EXPECT_TRUE(assembler->place(95, "world").has_value());  // ends exactly at the cap
    // The size counts the unwritten gap between 5 and 95, though ten bytes were placed.
    EXPECT_EQ(vyn::testing::read_text(path).size(), 100u);
}

TEST(PieceFromB64, RefusesOverlongAndNonCanonicalText) {
    const std::string most = proto::b64_encode(pattern(65536));
    EXPECT_EQ(piece_from_b64(most).value().size(), 65536u);
    // 65536 and 65537 bytes both encode to 87384 characters, so the length of the text alone
    // cannot tell them apart.
    EXPECT_FALSE(piece_from_b64(proto::b64_encode(pattern(65537))).has_value());
    EXPECT_FALSE(piece_from_b64("AA").has_value());    // padding missing
    EXPECT_FALSE(piece_from_b64("AB==").has_value());  // stray trailing bits
    EXPECT_EQ(piece_from_b64("").value(), "");
}

}  // namespace
}  // namespace vyn::net::sync
