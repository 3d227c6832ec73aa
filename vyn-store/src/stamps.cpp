/*
 * Turns clock readings into the numbers and texts the store keeps, caps read deadlines and escapes
 * '|' in text. The _at functions take the time as an argument and hold the logic, so a fixed time
 * gives a fixed result.
 */
#include "vyn/store/stamps.hpp"

#include <fmt/format.h>

namespace vyn::store {

namespace {

template <class Unit>
std::int64_t since_epoch(std::chrono::system_clock::time_point now) {
    return std::chrono::duration_cast<Unit>(now.time_since_epoch()).count();
}

}  // namespace

// No timeout means no deadline. Otherwise the wait is cut to ten seconds: 3 s gives now + 3 s,
// while 30 s gives now + 10 s.
std::optional<std::chrono::steady_clock::time_point> capped_read_deadline(
    std::optional<std::chrono::steady_clock::duration> timeout, std::chrono::steady_clock::time_point now) {
    if (!timeout) return std::nullopt;
    return now + std::min<std::chrono::steady_clock::duration>(*timeout, std::chrono::seconds(10));
}

std::string subnet_created_stamp_at(std::chrono::system_clock::time_point now) {
    auto secs = since_epoch<std::chrono::seconds>(now);
    return fmt::format("{}", secs < 0 ? 0 : secs);
}

std::string subnet_created_stamp() {
    return subnet_created_stamp_at(std::chrono::system_clock::now());
}

std::string ruleset_cell_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '|') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string_view access_mode_word(AccessMode mode) {
    return mode == AccessMode::Open ? "open" : "closed";
}

std::uint64_t admission_now_ms_at(std::chrono::system_clock::time_point now) {
    auto ms = since_epoch<std::chrono::milliseconds>(now);
    // Clamped before the cast, because a negative count from a clock set before 1970 would wrap to
    // a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t admission_now_ms() {
    return admission_now_ms_at(std::chrono::system_clock::now());
}

std::string format_timestamp_secs(std::uint64_t secs) {
    // Civil date from days since 1970-01-01 (proleptic Gregorian), in signed 64-bit.
    auto days = static_cast<std::int64_t>(secs / 86400);
    std::uint64_t r = secs % 86400;
    // Counts days from 0000-03-01, so a leap day falls at the end of its counted year and the
    // month arithmetic needs no leap-year case. Day 11016 gives z 730484, era 4, doe 146096, yoe
    // 399, doy 365 and mp 11, which is 29 February; January and February then move the year on,
    // here from 1999 to 2000.
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t year = month <= 2 ? y + 1 : y;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, r / 3600, (r % 3600) / 60,
                       r % 60);
}

std::string now_timestamp_text() {
    auto secs = since_epoch<std::chrono::seconds>(std::chrono::system_clock::now());
    return format_timestamp_secs(secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

}  // namespace vyn::store
