// The transfer assembler, fed pieces a peer chose: each input is a run of
// (offset, length) pairs, and the bytes of every piece are its index. The
// file never grows past the cap, a refused piece leaves it as it was, the
// file always equals a model of the placed pieces, and nothing is allocated
// by a peer's offset (the offsets span the whole 64-bit range).
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <string>

#include "harness.hpp"
#include "vyn/net/sync/pieces.hpp"
#include "vyn/sys/file.hpp"

namespace {

std::filesystem::path assembler_fuzz_path() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vyn-fuzz-assembler-" + std::to_string(::getpid()));
    return path;
}

}  // namespace

VYN_FUZZ_TARGET(piece_assembler) {
    using namespace vyn::net::sync;
    constexpr std::uint64_t cap = 512;
    auto assembler = PieceAssembler::create(assembler_fuzz_path(), cap);
    VYN_FUZZ_CHECK(assembler.has_value(), "the file is created");
    std::string model;
    std::size_t pos = 0;
    std::size_t index = 0;
    for (int placed_count = 0; pos + 10 <= size && placed_count < 16; ++placed_count) {
        std::uint64_t offset = 0;
        std::memcpy(&offset, data + pos, 8);
        if (data[pos] & 1) offset %= cap + 8;  // half the pieces land near the file
        const std::size_t length = (std::size_t{data[pos + 8]} << 8 | data[pos + 9]) % 600;
        pos += 10;
        const std::string bytes(length, static_cast<char>('a' + index++ % 26));
        auto placed = assembler->place(offset, bytes);
        std::uint64_t end = 0;
        const bool fits = !__builtin_add_overflow(offset, std::uint64_t{length}, &end) && end <= cap;
        VYN_FUZZ_CHECK(placed.has_value() == fits, "a piece is placed exactly when it ends within the cap");
        if (fits && length > 0) {
            if (model.size() < end) model.resize(end, '\0');
            model.replace(offset, length, bytes);
        }
        VYN_FUZZ_CHECK(assembler->end() == model.size(), "the end is the furthest placed byte");
    }
    auto size_now = vyn::sys::file_byte_size(assembler_fuzz_path());
    VYN_FUZZ_CHECK(size_now.has_value() && *size_now <= cap, "the file never passes the cap");
    auto text = vyn::sys::read_file(assembler_fuzz_path());
    VYN_FUZZ_CHECK(text.has_value() && *text == model, "the file holds exactly the placed pieces");
    // Each input makes the file afresh, and a replay ends its targets without
    // running exit handlers: the file goes with the input that made it.
    std::error_code ec;
    std::filesystem::remove(assembler_fuzz_path(), ec);
    return 0;
}
