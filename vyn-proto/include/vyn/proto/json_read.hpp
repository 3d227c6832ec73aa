#pragma once
// The one reader of JSON text that comes from outside the process: frames on the
// daemon's sockets, stored documents, key scripts and transcripts. It builds the
// document without recursion and refuses one nested deeper than
// `limits::json_depth`, so every walk over what it returns (the record codec,
// key ordering, the serialiser) stays far from the thread's stack. It also holds
// the rules on repeated keys that the different formats need.
//
//     auto doc = proto::json_read<proto::Json>(text);                // keys in the text's order
//     auto env = proto::json_read<nlohmann::json>(body, {DuplicateKeys::RefusedAtTop});

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vyn/proto/limits.hpp"

namespace vyn::proto {

// What a key given twice in one object does.
enum class DuplicateKeys {
    LastWins,      // the later value replaces the earlier one, as nlohmann's own parser does
    RefusedAtTop,  // refused in the outermost object, the last value wins deeper down
    Refused,       // refused in every object
};

struct JsonReadOptions {
    DuplicateKeys duplicates = DuplicateKeys::LastWins;
    std::size_t max_depth = limits::json_depth;  // arrays and objects open at once
    // With `Refused`: the objects at these JSON pointers (a map whose format reads
    // a repeated key as its later value) let the later value win instead.
    std::span<const std::string_view> last_wins_in = {};
    // "-0" reads as the float -0.0 rather than the integer 0, so no integer
    // field takes it: formats whose integers are digits only refuse the sign.
    bool minus_zero_is_float = false;
    // With `Refused`: when set, a repeat is refused only where this says so for
    // the object at a JSON pointer and the repeated key; elsewhere the later
    // value wins. Formats whose records skip the keys they do not list use it
    // to refuse a repeat of a listed key alone.
    std::function<bool(std::string_view pointer, std::string_view key)> repeat_refused = {};
};

struct JsonReadError {
    enum class Kind { Syntax, DuplicateKey, TooDeep } kind = Kind::Syntax;
    // Syntax: the parser's message without its "[json.exception...]" tag; it still
    // quotes the last bytes read. DuplicateKey: the key.
    std::string detail;
    std::string where;      // DuplicateKey: JSON pointer of the object holding the key ("" for the root)
    std::size_t byte = 0;   // Syntax: bytes read when the parser stopped
    std::size_t depth = 0;  // TooDeep: the bound that was passed
    // "parse error at line 1, ...", "duplicate key \"id\" in /startup_endpoints/0",
    // "JSON nested deeper than 64 levels"
    std::string text() const;
    // The syntax message without the input it quotes ("; last read: ..."), for
    // readers whose input may carry a secret; the other kinds as `text()`.
    std::string text_without_input() const;
};

// Reads exactly one document (blank space around it allowed, anything else after
// it is a syntax error). Instantiated for nlohmann::json (keys sorted) and
// nlohmann::ordered_json (keys in the order they first appear).
template <class J>
std::expected<J, JsonReadError> json_read(std::string_view text, JsonReadOptions options = {});

extern template std::expected<nlohmann::json, JsonReadError> json_read<nlohmann::json>(std::string_view,
                                                                                       JsonReadOptions);
extern template std::expected<nlohmann::ordered_json, JsonReadError> json_read<nlohmann::ordered_json>(
    std::string_view, JsonReadOptions);

}  // namespace vyn::proto
