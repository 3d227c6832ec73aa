#pragma once
// The records of an Attach stream: the conversation between a remote-control
// client and the node hosting the attached endpoint's session. The client
// opens the stream with a `Request`; then the host sends output, sizes,
// notices, policies, seal-ceremony prompts and results, input-path requests
// and the end of the session, and the client sends keystrokes, its console
// size and its answers. Each record is one JSON object on its own line, its
// variant named by "kind" and its fields beside it in the same object.
//
// Writing puts "kind" first, then the variant's keys in the order below,
// leaving out the optional keys that are absent and "gen", "seal_ceremony" and
// "offer_enroll" at 0 or false; only `Exit` writes a null ("code" without an
// exit code). Reading takes the keys in any order, "kind" included, requires
// the keys without a default, reads a null only where a key may be absent,
// skips unknown keys however often they come, and refuses a repeat of a key
// the record reads (or of "kind"), at any depth of its nested records.
// Base64 and hexadecimal texts are carried, not decoded: the side that uses
// the bytes decodes them.
//
// Lines are cut and read by the peer line framing (wire/ndjson.hpp):
// `ndjson_decode_batch<AttachRecord>`, `ndjson_encode_line(record)`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vyn/net/attach/client_policy.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/proto/record_error.hpp"
#include "vyn/wire/input_path_records.hpp"

namespace vyn::net::attach {

using ::vyn::wire::InputPathReply;
using ::vyn::wire::InputPathRequest;

// Client to host, first on every stream: the session wanted and how.
struct Request {
    // The host's session number; used only without `endpoint_id`.
    std::uint64_t session_id = 0;
    // The first output sequence number wanted; the client sends 0.
    std::uint64_t from_seq = 0;
    AttachIntent intent = ::vyn::wire::default_attach_intent;
    // The endpoint whose live session is wanted, whatever its number.
    std::optional<std::string> endpoint_id;
    // Attach generation: the client's clock in milliseconds when it built the request.
    std::uint64_t gen = 0;
    // An engine room's bring-up code, passed on with a control or take
    // subscription. A secret: no error text or log line quotes it.
    std::optional<std::string> code;
    // The client can conduct a seal ceremony at its console.
    bool seal_ceremony = false;
    // When present, the host answers with `ClientPolicy`.
    std::optional<AttachClientIdentity> client;
    bool operator==(const Request&) const = default;
};

// Host to client: one chunk of the session's output.
struct Output {
    std::uint64_t seq = 0;
    std::string data_b64;
    bool operator==(const Output&) const = default;
};

// Client to host: typed bytes, numbered by the client's input counter.
struct Input {
    std::string data_b64;
    std::uint64_t op_id = 0;
    bool operator==(const Input&) const = default;
};

// Host to client: the broker asks the controller to make quoted paths reachable.
struct InputPaths {
    InputPathRequest request;
    bool operator==(const InputPaths&) const = default;
};

// Client to host: the answer, path by path.
struct InputPathsReply {
    InputPathReply reply;
    bool operator==(const InputPathsReply&) const = default;
};

// Client to host: the client's console size.
struct Resize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    bool operator==(const Resize&) const = default;
};

// Host to client: the session terminal's size.
struct Size {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    bool operator==(const Size&) const = default;
};

// Host to client: the session ended, with its exit code when it reported one.
struct Exit {
    std::optional<std::int32_t> code;
    bool operator==(const Exit&) const = default;
};

// Host to client: a message for the person at the client.
struct Notice {
    std::string text;
    bool operator==(const Notice&) const = default;
};

// Host to client: the policies that apply to the request's client and intent
// (written also when empty).
struct ClientPolicy {
    std::vector<AttachClientPolicy> policies;
    bool operator==(const ClientPolicy&) const = default;
};

// Host to client: another client took control; `by` names it as the broker does.
struct Displaced {
    std::string by;
    bool operator==(const Displaced&) const = default;
};

// Host to client: asks the person at the client to seal `content_b64`.
struct SealCeremony {
    std::uint64_t ceremony_id = 0;
    std::string content_b64;
    std::string subnet;
    std::optional<std::string> destination;
    // Bytes for a platform-authenticator signature, with the node enrolled for it.
    std::optional<std::string> payload_to_sign_b64;
    std::optional<std::string> fido2_node;
    bool offer_enroll = false;
    bool operator==(const SealCeremony&) const = default;
};

// Client to host: "code" alone; "code" with the enrollment pair; "signature_hex"
// alone; or nothing but the ceremony (cancelled).
struct SealCeremonyCode {
    std::uint64_t ceremony_id = 0;
    std::optional<std::string> code;
    std::optional<std::string> signature_hex;
    std::optional<std::string> enroll_pubkey_hex;
    std::optional<std::string> enroll_backend_kind;
    bool operator==(const SealCeremonyCode&) const = default;
};

// Host to client: how the ceremony came out, in the broker's words.
struct SealCeremonyResult {
    std::uint64_t ceremony_id = 0;
    std::string outcome;
    std::string detail;
    bool operator==(const SealCeremonyResult&) const = default;
};

// In this order; "kind" words "request", "output", "input", "input_paths",
// "input_paths_reply", "resize", "size", "exit", "notice", "client_policy",
// "displaced", "seal_ceremony", "seal_ceremony_code", "seal_ceremony_result".
using AttachRecord =
    std::variant<Request, Output, Input, InputPaths, InputPathsReply, Resize, Size, Exit, Notice,
                 ClientPolicy, Displaced, SealCeremony, SealCeremonyCode, SealCeremonyResult>;

// The record's "kind" word.
std::string_view attach_record_word(const AttachRecord& record);

// The record from a value already parsed (the first line of a stream, which
// the receiving node parsed to tell the stream's kind), by the same rules as a
// line; pass the repeats listed by that parse, if it kept them.
std::expected<AttachRecord, proto::RecordError> attach_record_from_value(
    const nlohmann::json& value, const proto::RepeatedKeys& repeats = {});

}  // namespace vyn::net::attach

VYN_NDJSON_EXTERN(vyn::net::attach::AttachRecord);
