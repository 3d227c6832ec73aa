/*
 * Reads settings from environment variables, guided by a table row that holds the name, type,
 * number form, bounds and fallback. The functions ending in _from interpret a value they are
 * handed and do not touch the environment; the keyed ones fetch it with raw_value and pass it on.
 * An unset variable and a test-only row in a build without test seams look the same to them: no
 * value.
 */
#include "vyn/proto/tunables.hpp"

#include <algorithm>
#include <charconv>

#include "vyn/proto/utf8.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/proto/decimal.hpp"

namespace vyn::proto {

namespace {

// Removes one plus sign at most, so "++5" still carries a sign when it reaches decimal_u64.
std::string_view without_plus(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return text;
}

// The six white-space characters of ASCII, whatever the locale says.
bool ascii_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && ascii_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && ascii_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parse_number(NumberForm form, std::string_view text) {
    switch (form) {
        case NumberForm::Digits:
            return decimal_u64(text);
        case NumberForm::PlusDigits:
            return decimal_u64(without_plus(text));
        case NumberForm::AsciiTrimmedDigits:
            return decimal_u64(trim_ascii_space(text));
        case NumberForm::TrimmedPlusDigits:
            // Trimming comes before the sign: " +5 " becomes "+5" and then "5". White space behind
            // the plus is not removed.
            return decimal_u64(without_plus(trim_unicode_white_space(text)));
    }
    return std::nullopt;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Anything but an off word counts as on, "off" itself included, which is why opt_out_on checks for
// that word separately. Empty, blank and malformed UTF-8 values are off.
bool flag_on(std::string_view value) {
    if (!is_valid_utf8(value)) return false;
    value = trim_ascii_space(value);
    if (value.empty()) return false;
    for (std::string_view off : {"0", "false", "no"})
        if (equal_ignoring_ascii_case(value, off)) return false;
    return true;
}

// A behaviour on by default is turned off by every word a Flag reads as off, and by "off"
// itself: someone turning a default off writes that word first.
bool opt_out_on(std::string_view value) {
    return flag_on(value) && !equal_ignoring_ascii_case(trim_ascii_space(value), "off");
}

// The view points into the caller's string. The callers below pass a temporary, which lives until
// the end of their full expression, so the view must not be kept beyond the call.
std::optional<std::string_view> view(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return std::string_view(*value);
}

}  // namespace

bool tunable_on_from(const Tunable& row, std::optional<std::string_view> raw) {
    // Only an unset variable gives the default, which is on for OptOut and off for the other
    // types. An OptOut variable that is set but empty goes through opt_out_on and reads as off.
    if (!raw) return row.type == TunableType::OptOut;
    switch (row.type) {
        case TunableType::One:
            return *raw == "1";
        case TunableType::Flag:
            return flag_on(*raw);
        case TunableType::OptOut:
            return opt_out_on(*raw);
        default:
            // For the remaining types, Switch among them, being set is enough: even "0" or an
            // empty value turns the setting on.
            return true;
    }
}

// Beyond a bound, the row chooses between refusing and clamping. With a max of 100 and 500 asked
// for, the result is either no reading or one whose value is 100 while its other member keeps 500,
// so a caller can tell that clamping took place.
std::optional<NumberReading> number_reading_from(const Tunable& row, std::optional<std::string_view> raw) {
    if (!raw) return std::nullopt;
    auto asked = parse_number(row.form, *raw);
    if (!asked) return std::nullopt;
    NumberReading reading{*asked, *asked};
    if (*asked < row.min) {
        if (row.below == Beyond::Default) return std::nullopt;
        reading.value = row.min;
    } else if (*asked > row.max) {
        if (row.above == Beyond::Default) return std::nullopt;
        reading.value = row.max;
    }
    return reading;
}

// The fallback stands in for an unset variable, an unreadable number and an out-of-range one whose
// row asks for the default. It is returned as it is, without a bounds check.
std::optional<std::uint64_t> number_from(const Tunable& row, std::optional<std::string_view> raw) {
    if (auto reading = number_reading_from(row, raw)) return reading->value;
    return row.fallback;
}

bool test_seams_built() noexcept {
#ifdef VYN_TEST_SEAMS
    return true;
#else
    return false;
#endif
}

namespace {

// The variable's value, unless the row is a test seam this build does not honour.
std::optional<std::string> raw_value(const Tunable& row) {
    if (row.test_only && !test_seams_built()) return std::nullopt;
    return sys::env_var(row.name);
}

}  // namespace

bool tunable_on(TunableKey<TunableType::Switch, TunableType::One, TunableType::Flag, TunableType::OptOut> key) {
    return tunable_on_from(key.row(), view(raw_value(key.row())));
}

std::optional<std::string> tunable_text(TunableKey<TunableType::Text> key) {
    return raw_value(key.row());
}

// Unlike tunable_number, this does not apply the fallback, so the caller sees when no usable
// number was set.
std::optional<NumberReading> tunable_reading(TunableKey<TunableType::Number> key) {
    return number_reading_from(key.row(), view(raw_value(key.row())));
}

std::optional<std::uint64_t> tunable_number(TunableKey<TunableType::Number> key) {
    return number_from(key.row(), view(raw_value(key.row())));
}

}  // namespace vyn::proto
