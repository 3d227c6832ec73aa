// What kind of caller runs a command (a person at a bare terminal, or an agent
// endpoint of some emitter kind), and the text a send hands to delivery: the
// body alone, or an EVENT element carrying the sender and the send's extra
// attributes. Used by the send path, ring and the access commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/proto/event_markup.hpp"

namespace vyn::cli {

// The id when it is not empty and its endpoint directory holds a record that
// reads; none otherwise (an id that breaks the endpoint-id rule included).
std::optional<std::string> perch_info_lookup(const std::optional<std::string>& id);
std::optional<std::string> perch_info_lookup_in(const std::filesystem::path& endpoint_root,
                                                const std::optional<std::string>& id);

// The emitter kind named by the endpoint record's `state`; none for no id, no
// readable record, or an empty `state`.
std::optional<proto::EmitterKind> caller_emitter_kind(const std::optional<std::string>& endpoint);
std::optional<proto::EmitterKind> caller_emitter_kind_in(const std::filesystem::path& endpoint_root,
                                                         const std::optional<std::string>& endpoint);

// The caller a send sees for the session's endpoint `id`: the id and the
// emitter kind of its record, both from one read of that record.
struct CallerRecord {
    std::optional<std::string> id;
    std::optional<proto::EmitterKind> kind;
};
CallerRecord caller_record_in(const std::filesystem::path& endpoint_root,
                              const std::optional<std::string>& id);

// The calling session has no caller kind.
bool caller_is_human();

// "user" without a caller kind, else "agent" (the origin words of access rules).
std::string_view caller_origin_word(const std::optional<proto::EmitterKind>& kind);

struct ComposedMessage {
    std::string text;
    bool restamped = false;  // user-msg was asked for and refused: sent as "msg"
    bool operator==(const ComposedMessage&) const = default;
};

// `caller_kind` is the kind of the sending endpoint (none for a person).
ComposedMessage message_event_compose(const std::optional<proto::EmitterKind>& caller_kind,
                                      std::string_view from, std::string_view body, bool user_msg,
                                      const std::optional<std::string>& json_payload,
                                      const std::optional<std::string>& seal,
                                      const std::vector<std::pair<std::string, std::string>>& extra_attrs);

}  // namespace vyn::cli
