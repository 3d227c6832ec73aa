#pragma once
// The input-path exchange: when input typed through a remote controller quotes
// absolute paths, the session broker asks that controller to make them
// reachable (`InputPathRequest`, the payload of "user-input-paths") and the
// controller answers path by path (`InputPathReply`, the payload of
// "user-input-paths-reply"). The same records travel inside the attach records
// of the peer network, so they are defined once, here, for both.
//
// Every key is written, in the order below; a reader requires every key and
// skips the ones it does not know. The outcome is one object tagged by its
// own "outcome" key, found anywhere in the object. The codec tables are in
// input_path_codec.hpp, for the .cpp files that write or read the records.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vyn::wire {

struct InputPathRequest {
    // The broker's input receipt (a random UUID); echoed, never interpreted.
    std::string receipt_id;
    // The session whose reported input quoted the paths.
    std::string session;
    // Absolute paths in order of first appearance, without repeats: one to five.
    std::vector<std::string> paths;
    // When the broker received the report; a reference may live until this plus 24 hours.
    std::uint64_t received_at_ms = 0;
    bool operator==(const InputPathRequest&) const = default;
};

namespace input_path {

// The controller's node serves the file at `url` until `expires_at_ms`.
struct Registered {
    std::string url;
    std::uint64_t expires_at_ms = 0;
    bool operator==(const Registered&) const = default;
};
// The path does not exist on the controller's node.
struct Missing {
    bool operator==(const Missing&) const = default;
};
// The controller will not, or cannot, serve the path: a code or a refusal text.
struct Declined {
    std::string reason;
    bool operator==(const Declined&) const = default;
};
// The controller's own daemon gave no usable answer.
struct Unanswered {
    std::string reason;
    bool operator==(const Unanswered&) const = default;
};

}  // namespace input_path

// In tag order: "registered", "missing", "declined", "unanswered".
using InputPathOutcome =
    std::variant<input_path::Registered, input_path::Missing, input_path::Declined, input_path::Unanswered>;

struct InputPathResult {
    // The requested path, byte for byte.
    std::string path;
    InputPathOutcome outcome;
    bool operator==(const InputPathResult&) const = default;
};

struct InputPathReply {
    std::string receipt_id;
    // One per requested path, in the request's order.
    std::vector<InputPathResult> results;
    bool operator==(const InputPathReply&) const = default;
};

// Reference lifetime the controller grants, from the registration's time stamp.
inline constexpr std::uint64_t input_path_reference_ms = 86'400'000;

// The controller's reason texts (a reader accepts any text).
inline constexpr std::string_view input_path_limit = "INPUT_PATH_LIMIT";
inline constexpr std::string_view input_path_viewer = "INPUT_PATH_VIEWER";
inline constexpr std::string_view input_path_local_controller = "INPUT_PATH_LOCAL_CONTROLLER";
inline constexpr std::string_view input_path_owner_busy = "INPUT_PATH_OWNER_BUSY";
inline constexpr std::string_view input_path_owner_unanswered = "INPUT_PATH_OWNER_UNANSWERED";
inline constexpr std::string_view input_path_unexpected_reply = "INPUT_PATH_UNEXPECTED_REPLY";

}  // namespace vyn::wire
