// Transcript digest records: what an adapter's extractor (or the digest-entry
// verb) reports about a session, one JSON record per line, and the digest of
// turns projected from them that the digest views, hubs and pulls carry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/proto/record_codec.hpp"

namespace vyn::term {

struct ToolUse {
    std::string name;
    std::string arg;
    bool operator==(const ToolUse&) const = default;
};

// One entry of a turn. Written externally tagged, one key named by the
// variant ({"Agent":{…}}), absent optionals left out. (A variant of plain
// structs rather than one struct with a kind: Boundary and Context have a
// field of their own named `kind`.)
struct DigestEntry {
    struct Agent {
        std::string text;
        std::optional<std::uint64_t> seq;
        std::optional<std::string> ts;
        bool operator==(const Agent&) const = default;
    };
    struct ToolSprint {
        std::vector<ToolUse> tools;
        std::optional<std::uint64_t> seq;
        std::optional<std::string> ts;
        bool operator==(const ToolSprint&) const = default;
    };
    struct Boundary {
        std::string kind;
        std::optional<std::string> ts;
        bool operator==(const Boundary&) const = default;
    };
    struct Context {
        std::string kind;
        std::string body;
        std::optional<std::string> ts;
        bool operator==(const Context&) const = default;
    };
    std::variant<Agent, ToolSprint, Boundary, Context> value;
    bool operator==(const DigestEntry&) const = default;
};

struct Turn {
    std::optional<std::string> input;
    std::vector<DigestEntry> entries;
    std::optional<std::uint64_t> input_seq;
    bool partial = false;  // left out of the JSON while false
    bool operator==(const Turn&) const = default;
};

struct Digest {
    std::vector<Turn> turns;
    bool operator==(const Digest&) const = default;
};

enum class DigestRole { Input, Agent, Tool };
std::string_view digest_role_word(DigestRole role);     // "input", "agent", "tool"
std::string_view digest_role_variant(DigestRole role);  // "Input", "Agent", "Tool"

struct ToolRef {
    std::string name;
    std::string arg;
    bool operator==(const ToolRef&) const = default;
};

struct DigestRecord {
    DigestRole role = DigestRole::Agent;
    std::string text;  // missing reads as empty: a tool record often has none
    std::optional<ToolRef> tool;
    std::optional<std::string> ts;
    bool operator==(const DigestRecord&) const = default;
};

// The text by which two projected records are the same record: role variant,
// time stamp (empty when none), text and tool ("name" U+0001 "arg", empty when
// none), joined by U+0000. Nothing is normalised.
std::string digest_record_key(const DigestRecord& record);

struct ContextRecord {
    std::string context_kind;
    std::string body;
    std::optional<std::string> ts;
    bool operator==(const ContextRecord&) const = default;
};

struct DigestConfig {
    std::uint64_t window_turns = 3;
    std::uint64_t arg_truncation = 25;
    bool sprint_collapse = true;
    bool idle = false;
    bool operator==(const DigestConfig&) const = default;
};

// One input item of the projection.
struct DigestItem {
    struct Record {
        DigestRecord record;
        std::uint64_t seq = 0;
        bool operator==(const Record&) const = default;
    };
    struct Context {
        ContextRecord context;
        bool operator==(const Context&) const = default;
    };
    struct Boundary {
        std::string kind;
        std::optional<std::string> ts;
        bool operator==(const Boundary&) const = default;
    };
    std::variant<Record, Context, Boundary> value;
    bool operator==(const DigestItem&) const = default;
};

// The record that one line of extractor output holds, or why it holds none.
std::expected<DigestRecord, std::string> project_transcript_text(std::string_view line);

// The record a text holds, or nothing (the digest-entry verb's check).
std::optional<DigestRecord> digest_record_parse(std::string_view text);

// A context note: the line is a JSON object with "context_kind" that reads
// as one; otherwise nothing.
std::optional<ContextRecord> parse_context_line(std::string_view line);

// Compact one-line JSON of a digest, and its reading.
std::string digest_json_line(const Digest& digest);
std::expected<Digest, std::string> digest_from_json_text(std::string_view text);

}  // namespace vyn::term

// JSON of the records. Absent optionals are left out and read back as none
// (null too); `partial` is left out while false.
namespace vyn::proto {

template <>
struct Codec<vyn::term::ToolUse> {
    using R = vyn::term::ToolUse;
    static constexpr auto fields = std::tuple{field("name", &R::name), field("arg", &R::arg)};
};
template <>
struct Codec<vyn::term::DigestEntry::Agent> {
    using R = vyn::term::DigestEntry::Agent;
    static constexpr auto fields = std::tuple{
        field("text", &R::text),
        field("seq", &R::seq, omitted, default_none),
        field("ts", &R::ts, omitted, default_none),
    };
};
template <>
struct Codec<vyn::term::DigestEntry::ToolSprint> {
    using R = vyn::term::DigestEntry::ToolSprint;
    static constexpr auto fields = std::tuple{
        field("tools", &R::tools),
        field("seq", &R::seq, omitted, default_none),
        field("ts", &R::ts, omitted, default_none),
    };
};
template <>
struct Codec<vyn::term::DigestEntry::Boundary> {
    using R = vyn::term::DigestEntry::Boundary;
    static constexpr auto fields = std::tuple{
        field("kind", &R::kind),
        field("ts", &R::ts, omitted, default_none),
    };
};
template <>
struct Codec<vyn::term::DigestEntry::Context> {
    using R = vyn::term::DigestEntry::Context;
    static constexpr auto fields = std::tuple{
        field("kind", &R::kind),
        field("body", &R::body),
        field("ts", &R::ts, omitted, default_none),
    };
};
// Externally tagged: one key naming the variant ({"Agent":{…}}).
template <>
struct ValueCodec<vyn::term::DigestEntry> {
    static void write(Json& out, const vyn::term::DigestEntry& entry);
    static std::expected<vyn::term::DigestEntry, RecordError> read(const Json& in);
};
template <>
struct Codec<vyn::term::Turn> {
    using R = vyn::term::Turn;
    static constexpr auto fields = std::tuple{
        field("input", &R::input, omitted, default_none),
        field("entries", &R::entries),
        field("input_seq", &R::input_seq, omitted, default_none),
        field("partial", &R::partial, omitted, default_empty),
    };
};
template <>
struct Codec<vyn::term::Digest> {
    static constexpr auto fields = std::tuple{field("turns", &vyn::term::Digest::turns)};
};
// The bare word; a wrong one is refused naming the three words plainly.
template <>
struct ValueCodec<vyn::term::DigestRole> {
    static void write(Json& out, vyn::term::DigestRole role) {
        out = std::string(vyn::term::digest_role_word(role));
    }
    static std::expected<vyn::term::DigestRole, RecordError> read(const Json& in);
};
template <>
struct Codec<vyn::term::ToolRef> {
    using R = vyn::term::ToolRef;
    static constexpr auto fields = std::tuple{field("name", &R::name), field("arg", &R::arg)};
};
template <>
struct Codec<vyn::term::DigestRecord> {
    using R = vyn::term::DigestRecord;
    static constexpr auto fields = std::tuple{
        field("role", &R::role),
        field("text", &R::text, always, default_empty),
        field("tool", &R::tool, omitted, default_none),
        field("ts", &R::ts, omitted, default_none),
    };
};
template <>
struct Codec<vyn::term::ContextRecord> {
    using R = vyn::term::ContextRecord;
    static constexpr auto fields = std::tuple{
        field("context_kind", &R::context_kind),
        field("body", &R::body),
        field("ts", &R::ts, omitted, default_none),
    };
};

}  // namespace vyn::proto
