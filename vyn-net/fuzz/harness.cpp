/*
 * Holds the target list, aborts on a failed check, and cuts an input by a generator seeded from
 * its own bytes, so a replay cuts alike. Cuts are views into the input, which must outlive them.
 */
#include "harness.hpp"

#include <cstdio>
#include <cstdlib>

namespace vyn::fuzz {

std::vector<Target>& targets() {
    // Built on first call, so static registrations in other files may run in any order.
    static std::vector<Target> all;
    return all;
}

void check_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

CutStream cut_stream(const std::uint8_t* data, std::size_t size) {
    CutStream out;
    if (size < 4) {
        out.bytes = std::string_view(reinterpret_cast<const char*>(data), size);
        if (size > 0) out.chunks.push_back(out.bytes);
        return out;
    }
    std::uint32_t state = std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 |
                          std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 24;
    out.bytes = std::string_view(reinterpret_cast<const char*>(data + 4), size - 4);
    // The low byte sets the longest chunk (1 to 256 bytes; 0: the stream whole).
    const std::size_t longest = (state & 0xFF) == 0 ? out.bytes.size() : (state & 0xFF);
    // Xorshift never leaves zero, which would make every chunk one byte.
    state |= 1;
    for (std::size_t at = 0; at < out.bytes.size();) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t n = longest == 0 ? out.bytes.size() : 1 + state % longest;
        // substr clips the last chunk: at 8 of 10 bytes, n = 4 gives two.
        out.chunks.push_back(out.bytes.substr(at, n));
        at += n;
    }
    return out;
}

}  // namespace vyn::fuzz
