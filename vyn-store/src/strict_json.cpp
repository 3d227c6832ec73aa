/*
 * Parses JSON text under rules that differ by source: stored records and lines from peers. Both
 * kinds go through proto::json_read with different options, and the stored and peer entry points
 * first turn away a leading byte-order mark. Repeated keys are refused, allowed in named places,
 * or listed beside the document, depending on the function called. A last helper gives a
 * positional array the shape of a record with named keys.
 */
#include "vyn/store/strict_json.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace vyn::store {

template <class Json>
std::expected<Json, StrictJsonError> parse_strict_json(std::string_view text,
                                                       std::span<const std::string_view> last_wins_in) {
    // Repeated keys are refused, with last_wins_in passed on to name the exceptions. This function
    // does no byte-order mark check; parse_stored_json adds it.
    proto::JsonReadOptions options;
    options.duplicates = proto::DuplicateKeys::Refused;
    options.last_wins_in = last_wins_in;
    return proto::json_read<Json>(text, options);
}

// The template body lives in this source file, so other files can link against these two
// instantiations and no further document type without a new line here.
template std::expected<nlohmann::json, StrictJsonError> parse_strict_json<nlohmann::json>(
    std::string_view, std::span<const std::string_view>);
template std::expected<nlohmann::ordered_json, StrictJsonError> parse_strict_json<nlohmann::ordered_json>(
    std::string_view, std::span<const std::string_view>);

std::expected<Json, StrictJsonError> parse_stored_json(std::string_view text,
                                                       std::span<const std::string_view> last_wins_in) {
    // The parser would skip a byte-order mark; a record that starts with one is not JSON.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(
            StrictJsonError{StrictJsonError::Kind::Syntax, "starts with a byte-order mark", {}, 0, 0});
    return parse_strict_json<Json>(text, last_wins_in);
}

namespace {

bool step_matches(std::string_view step, std::string_view pattern) {
    if (pattern == "*") return true;
    if (pattern == "#")
        return !step.empty() && std::ranges::all_of(step, [](char c) { return c >= '0' && c <= '9'; });
    return step == pattern;
}

// Whether a JSON pointer (escaped steps) is matched by a pattern of plain names, "#" and "*".
bool pointer_matches(std::string_view pointer, std::string_view pattern) {
    // Each round consumes one step from both sides. "/a/12" against "/a/#" compares "a" with "a",
    // then "12" with "#", and ends with both empty.
    while (!pointer.empty() && !pattern.empty()) {
        // Both start with "/": compare one step.
        pointer.remove_prefix(1);
        pattern.remove_prefix(1);
        // On the last step find gives npos, which min turns into the remaining length.
        const std::size_t p_end = std::min(pointer.find('/'), pointer.size());
        const std::size_t q_end = std::min(pattern.find('/'), pattern.size());
        if (!step_matches(pointer.substr(0, p_end), pattern.substr(0, q_end))) return false;
        pointer.remove_prefix(p_end);
        pattern.remove_prefix(q_end);
    }
    // A side with steps left over is no match: "/a/b" against "/a" leaves "/b". An empty pointer,
    // the document root, matches just the empty pattern.
    return pointer.empty() && pattern.empty();
}

}  // namespace

std::expected<Json, StrictJsonError> parse_stored_json_listed(std::string_view text,
                                                              std::span<const ListedKeys> records) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(
            StrictJsonError{StrictJsonError::Kind::Syntax, "starts with a byte-order mark", {}, 0, 0});
    proto::JsonReadOptions options;
    options.duplicates = proto::DuplicateKeys::Refused;
    // The first record whose pattern matches the pointer decides, by whether the key is in its
    // list; later matches are not consulted, so the order of records matters. The lambda holds a
    // view of the caller's records, which must stay alive during the read below.
    options.repeat_refused = [records](std::string_view pointer, std::string_view key) {
        for (const ListedKeys& record : records)
            if (pointer_matches(pointer, record.at))
                return std::ranges::find(record.keys, key) != record.keys.end();
        return false;
    };
    return proto::json_read<Json>(text, options);
}

namespace {

// The peer line's rules; with `repeats` set, repeats are listed there instead of refused.
template <class J>
std::expected<J, StrictJsonError> read_peer_line(std::string_view line, proto::RepeatedKeys* repeats) {
    if (line.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(
            StrictJsonError{StrictJsonError::Kind::Syntax, "starts with a byte-order mark", {}, 0, 0});
    proto::JsonReadOptions options;
    // A null list selects refusal. With a list, the later entry wins and the reader gets the place
    // to report the repeats.
    options.duplicates = repeats ? proto::DuplicateKeys::LastWins : proto::DuplicateKeys::Refused;
    options.repeats = repeats;
    // An integer cannot hold the sign of -0, while a float can. The stored-record parsers leave
    // this option at its default.
    options.minus_zero_is_float = true;
    auto doc = proto::json_read<J>(line, options);
    // Syntax errors get a new detail, and errors of other kinds pass through as they are. The text
    // is taken from a temporary copy, so the error is not read while its own detail is being
    // assigned.
    if (!doc && doc.error().kind == StrictJsonError::Kind::Syntax)
        doc.error().detail = StrictJsonError(doc.error()).text_without_input();
    return doc;
}

}  // namespace

std::expected<nlohmann::json, StrictJsonError> parse_peer_line(std::string_view line) {
    return read_peer_line<nlohmann::json>(line, nullptr);
}

std::expected<Json, StrictJsonError> parse_peer_line_ordered(std::string_view line) {
    return read_peer_line<Json>(line, nullptr);
}

std::expected<DocumentWithRepeats<nlohmann::json>, StrictJsonError> parse_peer_line_with_repeats(
    std::string_view line) {
    DocumentWithRepeats<nlohmann::json> out;
    // The reader fills out.repeats through the pointer, so out has to exist before the call. On
    // failure it is dropped with whatever was listed.
    auto doc = read_peer_line<nlohmann::json>(line, &out.repeats);
    if (!doc) return std::unexpected(std::move(doc.error()));
    out.value = std::move(*doc);
    return out;
}

std::expected<DocumentWithRepeats<Json>, StrictJsonError> parse_stored_json_with_repeats(
    std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(
            StrictJsonError{StrictJsonError::Kind::Syntax, "starts with a byte-order mark", {}, 0, 0});
    DocumentWithRepeats<Json> out;
    proto::JsonReadOptions options;
    // Just the list is set here; unlike read_peer_line, the duplicates policy stays at the default
    // of JsonReadOptions.
    options.repeats = &out.repeats;
    auto doc = proto::json_read<Json>(text, options);
    if (!doc) return std::unexpected(std::move(doc.error()));
    out.value = std::move(*doc);
    return out;
}

// Despite the similar name, this differs from parse_strict_json: it goes through
// parse_stored_json, so a byte-order mark is refused, and it drops the reason for a failure.
std::optional<Json> parse_json_strict(std::string_view text, std::span<const std::string_view> last_wins_in) {
    auto doc = parse_stored_json(text, last_wins_in);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

// Pairs array values with names by position. With names a, b, c and min_values 2, [1,2] becomes
// {"a":1,"b":2} with c left out, while one value or four give nullopt.
std::optional<Json> array_as_record(const Json& value, const std::vector<std::string_view>& names,
                                    std::size_t min_values) {
    // Anything but an array is returned unchanged, even a number or string, so the caller still
    // has to check for an object.
    if (!value.is_array()) return value;
    // The upper bound also keeps names[i] in range in the loop below.
    if (value.size() < min_values || value.size() > names.size()) return std::nullopt;
    Json object = Json::object();
    for (std::size_t i = 0; i < value.size(); ++i)
        object[std::string(names[i])] = value[i];
    return object;
}

}  // namespace vyn::store
