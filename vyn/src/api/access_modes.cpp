// The mode words of the engine-room verbs.
#include <unicode/ucasemap.h>

#include <memory>
#include <string>

#include "vyn/cli/api/dispatch.hpp"

namespace vyn::cli::api {

namespace {

const UCaseMap* surface_case_map() {
    static const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", 0, &status);
        return std::unique_ptr<UCaseMap, decltype(&ucasemap_close)>(U_SUCCESS(status) ? m : nullptr,
                                                                    ucasemap_close);
    }();
    return map.get();
}

}  // namespace

std::optional<Posture> posture_from_word(std::string_view word) {
    if (word == "unset") return Posture::Unset;
    if (word == "closed") return Posture::Closed;
    if (word == "open") return Posture::Open;
    return std::nullopt;
}

std::string surface_upper(std::string_view surface) {
    const UCaseMap* map = surface_case_map();
    // A command-line word is far below ICU's 32-bit lengths.
    if (!map || surface.size() > 65'536) return std::string(surface);
    // Full upper-casing grows a text at most threefold (ΐ becomes three characters).
    std::string out(surface.size() * 3 + 4, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToUpper(map, out.data(), static_cast<int32_t>(out.size()), surface.data(),
                                           static_cast<int32_t>(surface.size()), &status);
    if (U_FAILURE(status)) return std::string(surface);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace vyn::cli::api
