#pragma once
// Endpoint ids and qualified addresses: [subnet:]endpoint[@node].
//
// The endpoint-id rule is the gate for every id that later becomes a path
// segment, so it is deliberately narrow: ASCII letters and digits, "-", "_",
// and the Hiragana, Katakana and CJK Unified Ideographs blocks. "." and "/"
// never pass, nor do ":" and "@", the address delimiters.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::proto {

inline constexpr std::size_t endpoint_id_max_chars = 64;

// The id of every node's engine room: reserved, never brought up by hand.
inline constexpr std::string_view engine_room_id = "engine-room";

// Exactly the reserved id: no trimming, no case folding, no prefix match.
constexpr bool is_engine_room_id(std::string_view id) {
    return id == engine_room_id;
}

// The failure of the endpoint-id rule.
struct EndpointIdError {
    enum class Kind { Empty, TooLong, BadChar } kind = Kind::Empty;
    std::size_t len = 0;  // TooLong: the length in characters
    std::size_t max = 0;  // TooLong: always 64
    char32_t ch = 0;      // BadChar: the first refused character (U+FFFD for a byte that is not UTF-8)
    std::size_t pos = 0;  // BadChar: its position, counted in characters

    // "endpoint id must not be empty", "endpoint id too long (65 chars; max 64)", ...
    std::string text() const;
    bool operator==(const EndpointIdError&) const = default;
};

// Which part of an address failed.
enum class AddrPart { Subnet, Id, Node };
std::string_view addr_part_word(AddrPart);  // "subnet qualifier", "endpoint id", "node qualifier"

struct AddrError {
    AddrPart part = AddrPart::Id;
    EndpointIdError source;

    // "invalid {part}: {source}"
    std::string text() const;
    bool operator==(const AddrError&) const = default;
};

// One endpoint address: [subnet:]endpoint[@node]. Every present field obeys
// the endpoint-id rule.
struct QualifiedAddr {
    std::optional<std::string> subnet;
    std::string endpoint;
    std::optional<std::string> node;
    bool operator==(const QualifiedAddr&) const = default;
};

// Whether one character may appear in an endpoint id (a range test).
constexpr bool is_endpoint_id_char(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' ||
           c == U'_' || (c >= 0x3040 && c <= 0x309F) ||  // Hiragana
           (c >= 0x30A0 && c <= 0x30FF) ||               // Katakana
           (c >= 0x4E00 && c <= 0x9FFF);                 // CJK Unified Ideographs
}

// The endpoint-id rule. Checked in this order: empty, more than 64
// characters, then the first disallowed character. Text that is not valid
// UTF-8 fails at its first ill-formed byte.
std::expected<void, EndpointIdError> validate_endpoint_id(std::string_view id);

// Parses [subnet:]endpoint[@node]: the node follows the last "@", the subnet
// precedes the first ":" of what is left. The endpoint id is checked first,
// then the subnet, then the node; only the first failure is returned.
std::expected<QualifiedAddr, AddrError> parse_qualified_addr(std::string_view text);

// The first 8 characters of an id, as a new text (the whole id when shorter).
// Characters, not bytes, so a multi-byte character is never split.
std::string short_id(std::string_view id);

// A character in quoted debug form: 'a', '\'', '\n', '\u{3000}'.
std::string char_debug_form(char32_t ch);
// A text in double-quoted debug form, escaped as char_debug_form escapes its
// characters except that '"' is escaped and '\'' is not: "a\"b\n\u{1b}".
// Ill-formed bytes show as U+FFFD.
std::string string_debug_form(std::string_view text);

}  // namespace vyn::proto
