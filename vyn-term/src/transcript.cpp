#include "vyn/term/transcript.hpp"

#include <fmt/format.h>

namespace vyn::term {

namespace {

constexpr std::string_view kEntryNames[] = {"Agent", "ToolSprint", "Boundary", "Context"};

std::expected<Json, std::string> parse_json(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        return std::unexpected(fmt::format("invalid JSON at byte {}", e.byte));
    }
}

template <std::size_t I = 0>
std::expected<DigestEntry, std::string> read_entry_variant(std::string_view name, const Json& body) {
    if constexpr (I < std::variant_size_v<decltype(DigestEntry::value)>) {
        if (name == kEntryNames[I]) {
            using V = std::variant_alternative_t<I, decltype(DigestEntry::value)>;
            auto value = JsonValue<V>::read(body);
            if (!value) return std::unexpected(fmt::format("{}: {}", name, value.error()));
            return DigestEntry{std::move(*value)};
        }
        return read_entry_variant<I + 1>(name, body);
    } else {
        return std::unexpected(fmt::format("unknown digest entry `{}`", name));
    }
}

}  // namespace

std::string_view digest_role_word(DigestRole role) {
    switch (role) {
        case DigestRole::Input: return "input";
        case DigestRole::Agent: return "agent";
        case DigestRole::Tool: return "tool";
    }
    return "agent";
}

std::string_view digest_role_variant(DigestRole role) {
    switch (role) {
        case DigestRole::Input: return "Input";
        case DigestRole::Agent: return "Agent";
        case DigestRole::Tool: return "Tool";
    }
    return "Agent";
}

std::expected<DigestRole, std::string> JsonValue<DigestRole>::read(const Json& j) {
    if (j.is_string()) {
        const auto& word = j.get_ref<const std::string&>();
        for (auto role : {DigestRole::Input, DigestRole::Agent, DigestRole::Tool}) {
            if (word == digest_role_word(role)) return role;
        }
    }
    return std::unexpected(std::string("expected one of input, agent, tool"));
}

Json JsonValue<DigestEntry>::write(const DigestEntry& entry) {
    Json out = Json::object();
    std::visit(
        [&](const auto& v) {
            using V = std::remove_cvref_t<decltype(v)>;
            out[std::string(kEntryNames[entry.value.index()])] = JsonValue<V>::write(v);
        },
        entry.value);
    return out;
}

std::expected<DigestEntry, std::string> JsonValue<DigestEntry>::read(const Json& j) {
    if (!j.is_object() || j.size() != 1) {
        return std::unexpected(std::string("expected an object with one key naming the entry"));
    }
    return read_entry_variant(j.begin().key(), j.begin().value());
}

std::expected<DigestRecord, std::string> project_transcript_text(std::string_view line) {
    auto json = parse_json(line);
    if (!json) return std::unexpected(fmt::format("not a JSON object: {}", json.error()));
    if (!json->is_object()) return std::unexpected(std::string("not a JSON object"));
    auto record = from_json<DigestRecord>(*json);
    if (!record) return std::unexpected(fmt::format("not a digest record: {}", record.error()));
    if (record->role == DigestRole::Tool && !record->tool) {
        return std::unexpected(std::string("role \"tool\" without a \"tool\" object"));
    }
    return record;
}

std::optional<DigestRecord> digest_record_parse(std::string_view text) {
    auto json = parse_json(text);
    if (!json) return std::nullopt;
    auto record = from_json<DigestRecord>(*json);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::optional<ContextRecord> parse_context_line(std::string_view line) {
    // Cheap test first: most lines of a digest log are records.
    if (line.find("context_kind") == std::string_view::npos) return std::nullopt;
    auto json = parse_json(line);
    if (!json || !json->is_object() || !json->contains("context_kind")) return std::nullopt;
    auto record = from_json<ContextRecord>(*json);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::string digest_json_line(const Digest& digest) {
    return to_json(digest).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<Digest, std::string> digest_from_json_text(std::string_view text) {
    auto json = parse_json(text);
    if (!json) return std::unexpected(json.error());
    return from_json<Digest>(*json);
}

}  // namespace vyn::term
