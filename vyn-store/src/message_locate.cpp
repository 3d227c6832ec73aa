/*
 * Resolves a message's short id to its text, going from the index row to the owner's spool and
 * then to the owner's io-log, and stopping at the first hit. A miss carries the counts gathered on
 * the way, so its text can say which places were searched. A second path starts from a msg-id
 * instead: it scans the recent io-log of the endpoint directories for the sent row. The last
 * function takes such a record and decides whether the message in it wrote out a given path.
 */
#include "vyn/store/message_locate.hpp"
#include "vyn/proto/utf8.hpp"

#include <fmt/format.h>

#include "vyn/proto/event_markup.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/iolog.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/store/serving/serving_codec.hpp"
#include "vyn/store/spool_maintenance.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::store {

namespace {

// How far back find_sent_record looks in each log, in sequence numbers. A message sent before that
// window counts as not found.
constexpr std::uint64_t sent_record_window = 512;

LocatedMessage located(const MessageIdRow& row, std::string body, std::string source) {
    LocatedMessage m;
    m.short_id = row.short_id;
    m.owner = row.owner;
    m.from_id = row.from_id;
    // Parsed before the body is moved into the result; after the move there would be no text left
    // to read the attachments from.
    m.attachments = message_attachments(body);
    m.body = std::move(body);
    m.reply_to = row.reply_to;
    m.source = std::move(source);
    m.created_at = row.created_at;
    return m;
}

// A row of the owner's io-log stands for the indexed message only when it does
// not name another sender: a body that came from another node may carry any
// msg-id, and its text must never be shown as the local message of that id.
bool iolog_row_is_from(const IoLogRow& row, std::string_view from_id) {
    // A row without a peer cannot contradict the index. For MSG_IN the peer is the sender, so it
    // has to match; for other kinds it is not compared, since in a MSG_OUT row it is the receiver.
    if (!row.peer) return true;
    if (row.kind == "MSG_IN") return *row.peer == from_id;
    return true;
}

// The body's words with surrounding quotes, brackets and closing punctuation
// taken off: the candidates for a path the message names.
std::vector<std::string_view> path_words(std::string_view body) {
    // The words are views into the body, so the body must outlive them. As an example,
    // ("/srv/a.txt"). loses ( and " at the front, then . and ) and " at the back, which leaves
    // /srv/a.txt.
    std::vector<std::string_view> words;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    constexpr std::string_view openers = "\"'`([{<";
    constexpr std::string_view closers = "\"'`)]}>.,;:!?";
    std::size_t i = 0;
    while (i < body.size()) {
        while (i < body.size() && blank(body[i]))
            ++i;
        std::size_t start = i;
        while (i < body.size() && !blank(body[i]))
            ++i;
        auto word = body.substr(start, i - start);
        while (!word.empty() && openers.find(word.front()) != std::string_view::npos)
            word.remove_prefix(1);
        while (!word.empty() && closers.find(word.back()) != std::string_view::npos)
            word.remove_suffix(1);
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

bool is_absolute_text(std::string_view path) {
    if (path.starts_with("/")) return true;
    // A drive path from a Windows peer: "C:\..." or "C:/...".
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

// Purely textual, so nothing on disk is touched and no link is resolved. C:\a\.\b becomes C:/a/./b
// and then C:/a/b, which lets both spellings of a path compare equal.
std::string normal_form(std::string_view path) {
    std::string s(path);
    for (auto& c : s)
        if (c == '\\') c = '/';
    return std::filesystem::path(s).lexically_normal().generic_string();
}

// Must see the raw path, because normal_form folds ".." away and would hide it. Whole segments are
// compared: /a/../b is caught, /a..b is not. The <= also admits the empty segment after a trailing
// slash, where substr at the very end is still valid.
bool has_parent_step(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string LocateMiss::text() const {
    // The owner is set once an index row was found, so its absence means the search ended at the
    // index.
    if (!owner)
        return fmt::format(
            "MSG_MISS_INDEX: no index row for {} among {} indexed ids                  (the other two legs "
            "were never "
            "walked: with no owner there is no perch to read)",
            short_id, index_count);
    return fmt::format(
        "MSG_MISS_INDEX: the index HAS a row for {} (owner {}, {} indexed ids)\n"
        "MSG_MISS_SPOOL: {}'s spool holds {} rows, {} of them carrying a short-ID,              none of them "
        "this one\n"
        "MSG_MISS_IOLOG: {}'s io-log holds {} rows, {} of them carrying a msg-id,              none of them "
        "this one",
        short_id, *owner, index_count, *owner, spool_rows, spool_with_short_id, *owner, iolog_rows,
        iolog_with_msgid);
}

// All or nothing: one item that does not decode empties the whole list. A caller cannot tell that
// case from a message without attachments.
std::vector<AttachmentRef> message_attachments(std::string_view body) {
    auto event = proto::parse_event(body);
    if (!event) return {};
    auto value = proto::event_attr(*event, "attachments");
    if (!value) return {};
    auto json = parse_json_strict(*value);
    if (!json || !json->is_array()) return {};
    std::vector<AttachmentRef> out;
    for (const auto& item : *json) {
        auto ref = proto::decode_record<AttachmentRef>(item);
        if (!ref) return {};
        out.push_back(std::move(*ref));
    }
    return out;
}

// A database failure is the error branch; an id that is not found is a normal outcome holding a
// LocateMiss.
std::expected<LocateOutcome, SqliteError> message_locate(const Path& home, std::string_view short_id) {
    auto row = msgid_lookup(home, short_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) {
        auto count = msgid_count(home);
        if (!count) return std::unexpected(count.error());
        LocateMiss miss;
        miss.short_id = std::string(short_id);
        miss.index_count = *count;
        return LocateOutcome{std::move(miss)};
    }
    const MessageIdRow& index = **row;
    LocateMiss miss;
    miss.short_id = std::string(short_id);
    miss.owner = index.owner;
    // An owner that breaks the endpoint-id rule has no directory to read.
    auto dir = endpoint_dir_in(join_endpoint_root(home), index.owner);
    if (dir) {
        auto spooled = spool_find_by_short_id_from(*dir, short_id, index.from_id);
        if (!spooled) return std::unexpected(spooled.error());
        if (*spooled) return LocateOutcome{located(index, std::move((*spooled)->body), "spool")};

        auto page = iolog_read(*dir, 0, std::nullopt);
        miss.iolog_rows = page.rows.size();
        for (auto& r : page.rows) {
            if (!r.msg_id) continue;
            ++miss.iolog_with_msgid;
        }
        // A row with the right id but another sender is passed over and the search goes on. It has
        // still been counted above among the rows that carry a msg-id.
        for (auto& r : page.rows) {
            if (r.msg_id == short_id && iolog_row_is_from(r, index.from_id))
                return LocateOutcome{located(index, std::move(r.payload), "io-log")};
        }
        // Asked for after both searches failed, since the numbers serve the miss text alone.
        auto stats = spool_short_id_stats(*dir);
        if (!stats) return std::unexpected(stats.error());
        miss.spool_rows = stats->first;
        miss.spool_with_short_id = stats->second;
    }
    auto count = msgid_count(home);
    if (!count) return std::unexpected(count.error());
    miss.index_count = *count;
    return LocateOutcome{std::move(miss)};
}

std::optional<SentRecord> find_sent_record(const Path& home, std::string_view msg_id) {
    std::error_code ec;
    std::filesystem::directory_iterator root(join_endpoint_root(home), ec);
    if (ec) return std::nullopt;
    std::vector<Path> dirs;
    for (; root != std::filesystem::directory_iterator(); root.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        // Links are skipped, so the walk stays with the real directories under the root.
        if (!root->is_directory(kind_ec) || root->is_symlink(kind_ec)) continue;
        std::filesystem::directory_iterator nested(root->path() / "nested", ec);
        if (!ec) {
            for (; nested != std::filesystem::directory_iterator(); nested.increment(ec)) {
                if (ec) break;
                if (nested->is_directory(kind_ec) && !nested->is_symlink(kind_ec))
                    dirs.push_back(nested->path());
            }
        }
        // An endpoint without a nested directory is ordinary. Its error is wiped so that it does
        // not pass for one of the outer walk.
        ec.clear();
        dirs.push_back(root->path());
    }
    for (const auto& dir : dirs) {
        auto last = iolog_last_seq(dir);
        // With a last sequence of 600 the read starts after 88; with 512 or less it starts at 0.
        // The comparison keeps the unsigned subtraction from wrapping.
        auto after = last > sent_record_window ? last - sent_record_window : 0;
        for (auto& r : iolog_read(dir, after, std::nullopt).rows) {
            if (r.kind != "MSG_OUT" || r.msg_id != msg_id) continue;
            auto name = dir.filename().string();
            if (name.empty() || !proto::is_valid_utf8(name)) return std::nullopt;
            return SentRecord{name, r.peer.value_or(""), std::move(r.payload)};
        }
    }
    return std::nullopt;
}

bool user_msg_names_path(const std::optional<std::string>& msg_id, const std::optional<SentRecord>& record,
                         std::string_view endpoint_id, std::string_view path) {
    // The record must be the one looked up for this msg_id, as only the presence of the id is
    // tested here. The message must also have been sent to the endpoint that asks.
    if (!msg_id || !record || record->peer != endpoint_id) return false;
    auto event = proto::parse_event(record->payload);
    if (!event || event->kind != "user-msg") return false;
    // This decides whether a file may be served: the path must be one the person
    // wrote out whole, not any piece of the text (an empty path, "/" or a parent
    // directory of a named file would otherwise pass).
    if (path.empty() || !is_absolute_text(path) || has_parent_step(path)) return false;
    const auto wanted = normal_form(path);
    for (auto word : path_words(event->body))
        if (is_absolute_text(word) && normal_form(word) == wanted) return true;
    return false;
}

}  // namespace vyn::store
