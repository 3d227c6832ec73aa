// Finding a message by its short id: the node's index names the owner, then
// the owner's spool or its io-log holds the text. Used by `vyn msg show` and the
// daemon's message page; the sent-record search serves the web proxy's check
// that a path was named to an endpoint in a user message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/serving/registry.hpp"
#include "vyn/store/sqlite.hpp"

namespace vyn::store {

struct LocatedMessage {
    std::string short_id;
    std::string owner;
    std::string from_id;
    std::string body;
    std::vector<AttachmentRef> attachments;
    std::optional<std::string> reply_to;
    std::string source;  // "spool" or "io-log"
    std::int64_t created_at = 0;
    bool operator==(const LocatedMessage&) const = default;
};

struct LocateMiss {
    std::string short_id;
    std::optional<std::string> owner;
    std::uint64_t index_count = 0;
    std::uint64_t spool_rows = 0;
    std::uint64_t spool_with_short_id = 0;
    std::uint64_t iolog_rows = 0;
    std::uint64_t iolog_with_msgid = 0;
    // The miss report: three lines with an owner, one without (no final line break).
    std::string text() const;
    bool operator==(const LocateMiss&) const = default;
};

using LocateOutcome = std::variant<LocatedMessage, LocateMiss>;

struct SentRecord {
    std::string endpoint;
    std::string peer;
    std::string payload;
    bool operator==(const SentRecord&) const = default;
};

std::expected<LocateOutcome, SqliteError> message_locate(const Path& home, std::string_view short_id);
std::vector<AttachmentRef> message_attachments(std::string_view body);
std::optional<SentRecord> find_sent_record(const Path& home, std::string_view msg_id);
bool user_msg_names_path(const std::optional<std::string>& msg_id, const std::optional<SentRecord>& record,
                         std::string_view endpoint_id, std::string_view path);

}  // namespace vyn::store
