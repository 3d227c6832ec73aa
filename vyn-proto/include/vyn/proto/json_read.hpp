#pragma once
// The one reader of JSON text that comes from outside the process: frames on the
// daemon's sockets, stored documents, key scripts and transcripts. It builds the
// document without recursion and refuses one nested deeper than
// `limits::json_depth`, so every walk over what it returns (the record codec,
// key ordering, the serialiser) stays far from the thread's stack. It also holds
// the rules on repeated keys that the different formats need, and can list the
// repeats it lets through for a format whose records judge them one by one.
//
//     auto doc = proto::json_read<proto::Json>(text);                // keys in the text's order
//     auto env = proto::json_read<nlohmann::json>(body, {DuplicateKeys::RefusedAtTop});
//     RepeatedKeys repeats;                                          // filled as the text is read
//     auto rec = proto::json_read<nlohmann::json>(line, {.repeats = &repeats});

#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vyn/proto/limits.hpp"

namespace vyn::proto {

// What a key given twice in one object does.
enum class DuplicateKeys {
    LastWins,      // the later value replaces the earlier one, as nlohmann's own parser does
    RefusedAtTop,  // refused in the outermost object, the last value wins deeper down
    Refused,       // refused in every object
};

// The keys that occurred more than once in the objects of one document, each
// with the place of its object. A place is a chain of steps from the root, shared
// by every repeat beneath it: the list holds one step per object with a repeat and
// at most one copy of each key of the text, however long the keys above a repeat.
// Formats whose records skip unknown keys however often they come, yet refuse a
// repeat of a key they read, judge the list against their record types
// (record_repeats.hpp) instead of refusing every repeat at the parse.
struct RepeatedKeys {
    static constexpr std::size_t root = std::numeric_limits<std::size_t>::max();
    // One step of a place: an object's member `key`, or an array's element `index`.
    struct Step {
        std::size_t parent = root;  // the step before it in `steps`, or root
        std::string key;
        std::optional<std::size_t> index;
    };
    // A key met again in the object at `object` (an index into `steps`, or root).
    struct Repeat {
        std::size_t object = root;
        std::string key;
    };
    std::vector<Step> steps;
    std::vector<Repeat> repeats;  // in the order the parse met them; a key met n times is listed n - 1 times

    bool empty() const { return repeats.empty(); }
    // The steps from the root down to `object`.
    std::vector<const Step*> path(std::size_t object) const;
    // `object` as a JSON pointer ("" for the root), in the form JsonReadError's `where` takes.
    std::string pointer(std::size_t object) const;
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
    // When set, every repeat whose later value wins is listed here (all of them
    // under `LastWins`, those the rule lets through under the others). The
    // caller owns the list; it is filled as the text is read, so a read that
    // fails leaves it partial.
    RepeatedKeys* repeats = nullptr;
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
