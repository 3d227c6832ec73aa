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

#include "vyn/term/record_json.hpp"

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
std::string_view digest_role_word(DigestRole role);  // "input", "agent", "tool"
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

// JSON of the records (field tables in transcript.cpp).
template <>
struct RecordFields<ToolUse> {
    static constexpr auto fields = std::tuple{field("name", &ToolUse::name), field("arg", &ToolUse::arg)};
};
template <>
struct RecordFields<DigestEntry::Agent> {
    static constexpr auto fields = std::tuple{
        field("text", &DigestEntry::Agent::text),
        field("seq", &DigestEntry::Agent::seq, Presence::OmitWhenNone),
        field("ts", &DigestEntry::Agent::ts, Presence::OmitWhenNone),
    };
};
template <>
struct RecordFields<DigestEntry::ToolSprint> {
    static constexpr auto fields = std::tuple{
        field("tools", &DigestEntry::ToolSprint::tools),
        field("seq", &DigestEntry::ToolSprint::seq, Presence::OmitWhenNone),
        field("ts", &DigestEntry::ToolSprint::ts, Presence::OmitWhenNone),
    };
};
template <>
struct RecordFields<DigestEntry::Boundary> {
    static constexpr auto fields = std::tuple{
        field("kind", &DigestEntry::Boundary::kind),
        field("ts", &DigestEntry::Boundary::ts, Presence::OmitWhenNone),
    };
};
template <>
struct RecordFields<DigestEntry::Context> {
    static constexpr auto fields = std::tuple{
        field("kind", &DigestEntry::Context::kind),
        field("body", &DigestEntry::Context::body),
        field("ts", &DigestEntry::Context::ts, Presence::OmitWhenNone),
    };
};
template <>
struct JsonValue<DigestEntry> {
    static Json write(const DigestEntry& entry);
    static std::expected<DigestEntry, std::string> read(const Json& j);
};
template <>
struct RecordFields<Turn> {
    static constexpr auto fields = std::tuple{
        field("input", &Turn::input, Presence::OmitWhenNone),
        field("entries", &Turn::entries),
        field("input_seq", &Turn::input_seq, Presence::OmitWhenNone),
        field("partial", &Turn::partial, Presence::SkipIfFalse),
    };
};
template <>
struct RecordFields<Digest> {
    static constexpr auto fields = std::tuple{field("turns", &Digest::turns)};
};
template <>
struct JsonValue<DigestRole> {
    static Json write(DigestRole role) { return std::string(digest_role_word(role)); }
    static std::expected<DigestRole, std::string> read(const Json& j);
};
template <>
struct RecordFields<ToolRef> {
    static constexpr auto fields = std::tuple{field("name", &ToolRef::name), field("arg", &ToolRef::arg)};
};
template <>
struct RecordFields<DigestRecord> {
    static constexpr auto fields = std::tuple{
        field("role", &DigestRecord::role),
        field("text", &DigestRecord::text, Presence::Defaulted),
        field("tool", &DigestRecord::tool, Presence::OmitWhenNone),
        field("ts", &DigestRecord::ts, Presence::OmitWhenNone),
    };
};
template <>
struct RecordFields<ContextRecord> {
    static constexpr auto fields = std::tuple{
        field("context_kind", &ContextRecord::context_kind),
        field("body", &ContextRecord::body),
        field("ts", &ContextRecord::ts, Presence::OmitWhenNone),
    };
};

}  // namespace vyn::term
