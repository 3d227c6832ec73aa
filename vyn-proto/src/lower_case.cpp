#include "vyn/proto/lower_case.hpp"

#include <unicode/ucasemap.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "vyn/proto/utf8.hpp"

namespace vyn::proto {

namespace {

// The root locale's case map. Mapping through it only reads it, so one map
// serves every thread.
const UCaseMap* root_case_map() {
    static const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", 0, &status);
        return std::unique_ptr<UCaseMap, decltype(&ucasemap_close)>(U_SUCCESS(status) ? m : nullptr,
                                                                    ucasemap_close);
    }();
    return map.get();
}

// Lower-cases one piece short enough for ICU's 32-bit lengths onto `out`.
void append_lowered(const UCaseMap* map, std::string_view piece, std::string& out) {
    const std::size_t at = out.size();
    // Lower-casing grows a text by at most half (İ: two bytes become three).
    std::size_t room = piece.size() + piece.size() / 2 + 4;
    for (int round = 0; round < 2; ++round) {
        out.resize(at + room);
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map, out.data() + at, static_cast<int32_t>(room), piece.data(),
                                               static_cast<int32_t>(piece.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            room = static_cast<std::size_t>(n);
            continue;
        }
        if (U_FAILURE(status)) break;
        out.resize(at + static_cast<std::size_t>(n));
        return;
    }
    out.resize(at);
    out.append(piece);
}

}  // namespace

std::string full_lower_case(std::string_view text) {
    const UCaseMap* map = root_case_map();
    if (!map) return std::string(text);
    // ICU counts in 32 bits; a longer text is mapped in pieces cut at
    // character boundaries (only a sigma at a cut could see less context).
    constexpr std::size_t piece_limit = std::numeric_limits<int32_t>::max() / 2;
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t cut = text.size() <= piece_limit ? text.size() : piece_limit;
        for (std::size_t c = cut; c > 0; --c)
            if (is_char_boundary(text, c)) {
                cut = c;
                break;
            }
        append_lowered(map, text.substr(0, cut), out);
        text.remove_prefix(cut);
    }
    return out;
}

}  // namespace vyn::proto
