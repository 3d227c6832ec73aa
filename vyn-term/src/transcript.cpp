/*
 * Turns JSON text into digest and context records, writes a digest back as one line, and builds a
 * string key for a record. Text is parsed first and decoded second, and a failure at either step
 * comes back as a value: a message from some functions, an empty optional from others. The two
 * codecs fix the JSON form of a role and of an entry, using the names defined above them. Nothing
 * is kept between calls.
 */
#include "vyn/term/transcript.hpp"

#include <fmt/format.h>

#include "vyn/proto/json_read.hpp"

namespace vyn::term {

using proto::Json;
using proto::RecordError;

namespace {

// Indexed by the position of the alternative in DigestEntry::value, for writing and for reading,
// so both orders must agree and a new alternative needs its name at the same place.
constexpr std::string_view kEntryNames[] = {"Agent", "ToolSprint", "Boundary", "Context"};

// A fault named from the outside in, one field at a time: "field `tool`:
// missing field `arg`" (the path "tool.arg" of the codec).
std::string nested_text(const RecordError& error) {
    std::string_view path = error.path;
    std::string text;
    for (auto dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
        text += fmt::format("field `{}`: ", path.substr(0, dot));
        path.remove_prefix(dot + 1);
    }
    if (error.kind == RecordError::Kind::Missing) return text + fmt::format("missing field `{}`", path);
    // An empty path means the fault lies in the value as a whole, so there is no field to name.
    if (path.empty()) return text + error.detail;
    return text + fmt::format("field `{}`: {}", path, error.detail);
}

template <class R>
std::expected<R, std::string> decode(const Json& json) {
    auto record = proto::decode_record<R>(json);
    if (!record) return std::unexpected(nested_text(record.error()));
    return std::move(*record);
}

std::expected<Json, std::string> parse_json(std::string_view text) {
    auto read = proto::json_read<Json>(text);
    if (read) return std::move(*read);
    if (read.error().kind == proto::JsonReadError::Kind::Syntax)
        return std::unexpected(fmt::format("invalid JSON at byte {}", read.error().byte));
    return std::unexpected(read.error().text());
}

// The type to decode is fixed at compile time but the name is known only at run time, so this
// tries each index in turn. "Boundary" fails at 0 and 1, then decodes as alternative 2; a name
// that matches none ends in the error below.
template <std::size_t I = 0>
std::expected<DigestEntry, RecordError> read_entry_variant(const std::string& name, const Json& body) {
    if constexpr (I < std::variant_size_v<decltype(DigestEntry::value)>) {
        if (name == kEntryNames[I]) {
            using V = std::variant_alternative_t<I, decltype(DigestEntry::value)>;
            auto value = proto::decode_record<V>(body);
            if (!value) return std::unexpected(std::move(value.error()).under(name));
            return DigestEntry{std::move(*value)};
        }
        return read_entry_variant<I + 1>(name, body);
    } else {
        return std::unexpected(RecordError::invalid(fmt::format("unknown digest entry `{}`", name)));
    }
}

}  // namespace

std::string_view digest_role_word(DigestRole role) {
    switch (role) {
        case DigestRole::Input:
            return "input";
        case DigestRole::Agent:
            return "agent";
        case DigestRole::Tool:
            return "tool";
    }
    return "agent";
}

std::string_view digest_role_variant(DigestRole role) {
    switch (role) {
        case DigestRole::Input:
            return "Input";
        case DigestRole::Agent:
            return "Agent";
        case DigestRole::Tool:
            return "Tool";
    }
    return "Agent";
}

// NUL bytes separate the parts, so compare the whole string, not its c_str(). A missing ts still
// leaves its empty slot, which keeps the later parts in place.
std::string digest_record_key(const DigestRecord& record) {
    std::string key(digest_role_variant(record.role));
    key += '\0';
    if (record.ts) key += *record.ts;
    key += '\0';
    key += record.text;
    key += '\0';
    if (record.tool) {
        key += record.tool->name;
        // Written even if name and arg are empty, so such a tool still gives a different key from
        // no tool.
        key += '\x01';
        key += record.tool->arg;
    }
    return key;
}

}  // namespace vyn::term

namespace vyn::proto {

using term::DigestEntry;
using term::DigestRole;

// The match is exact: "agent" is read, while "Agent" or a number gets the error.
std::expected<DigestRole, RecordError> ValueCodec<DigestRole>::read(const Json& in) {
    if (in.is_string()) {
        const auto& word = in.get_ref<const std::string&>();
        for (auto role : {DigestRole::Input, DigestRole::Agent, DigestRole::Tool}) {
            if (word == term::digest_role_word(role)) return role;
        }
    }
    return std::unexpected(RecordError::invalid("expected one of input, agent, tool"));
}

void ValueCodec<DigestEntry>::write(Json& out, const DigestEntry& entry) {
    out = Json::object();
    std::visit(
        [&](const auto& v) { out[std::string(term::kEntryNames[entry.value.index()])] = encode_record(v); },
        entry.value);
}

std::expected<DigestEntry, RecordError> ValueCodec<DigestEntry>::read(const Json& in) {
    // The size check also makes begin() below valid, since an empty object has no first key.
    if (!in.is_object() || in.size() != 1) {
        return std::unexpected(RecordError::invalid("expected an object with one key naming the entry"));
    }
    return term::read_entry_variant(in.begin().key(), in.begin().value());
}

}  // namespace vyn::proto

namespace vyn::term {

std::expected<DigestRecord, std::string> project_transcript_text(std::string_view line) {
    auto json = parse_json(line);
    if (!json) return std::unexpected(fmt::format("not a valid contract record: {}", json.error()));
    if (!json->is_object()) return std::unexpected(std::string("not a valid contract record: expected an object"));
    auto record = decode<DigestRecord>(*json);
    if (!record) return std::unexpected(fmt::format("not a valid contract record: {}", record.error()));
    // The decoder accepts a tool role with no tool, so that rule is checked here;
    // digest_record_parse lets such a record through.
    if (record->role == DigestRole::Tool && !record->tool) {
        return std::unexpected(std::string("role \"tool\" without a `tool` object"));
    }
    return record;
}

std::optional<DigestRecord> digest_record_parse(std::string_view text) {
    auto json = parse_json(text);
    if (!json) return std::nullopt;
    auto record = decode<DigestRecord>(*json);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::optional<ContextRecord> parse_context_line(std::string_view line) {
    // Cheap test first: most lines of a digest log are records.
    if (line.find("context_kind") == std::string_view::npos) return std::nullopt;
    auto json = parse_json(line);
    // The words may stand inside some text value, so only a top-level key counts.
    if (!json || !json->is_object() || !json->contains("context_kind")) return std::nullopt;
    auto record = decode<ContextRecord>(*json);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::string digest_json_line(const Digest& digest) {
    // An indent of -1 keeps the output on one line, and invalid UTF-8 is replaced instead of
    // making dump throw.
    return proto::encode_record(digest).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<Digest, std::string> digest_from_json_text(std::string_view text) {
    auto json = parse_json(text);
    if (!json) return std::unexpected(json.error());
    return decode<Digest>(*json);
}

}  // namespace vyn::term
