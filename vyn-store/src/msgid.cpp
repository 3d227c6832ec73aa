/*
 * Hands out short message ids, keeps them in a SQLite index under the home directory and looks
 * them up again. An id is a prefix of a digest over sender, body, time and a nonce, and the
 * table's primary key decides whether a candidate is free. Assigning opens the index, then tries
 * candidates until an insert succeeds. A caller that wants to put off the disk sync uses the
 * sync-later calls and passes the log path they return to msgid_sync_log. MsgIdIndexHold keeps one
 * connection open between calls and swaps it when the file at the path changes.
 */
#include "vyn/store/msgid.hpp"

#include <sqlite3.h>

#include <limits>

#include <fmt/format.h>

#include "vyn/proto/sha256.hpp"
#include "vyn/store/sqlite_tuning.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/stderr_redirect.hpp"

namespace vyn::store {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Writes big-endian, filling from the last byte back: 258 gives six zero bytes, then 1 and 2.
// Another byte order would change the digests and so the ids.
void put_u64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
}

// A failed check counts as present, so the caller goes on to open the index and reports any error
// from that, not an empty result.
bool index_exists(const std::filesystem::path& path) {
    auto kind = sys::entry_kind(path, true);
    return !kind || *kind != sys::EntryKind::Missing;
}

}  // namespace

std::filesystem::path msgid_index_path(const std::filesystem::path& home) {
    return home / "messages" / "index.db";
}

bool msgid_index_present(const std::filesystem::path& home) {
    auto kind = sys::entry_kind(msgid_index_path(home), false);
    return kind && *kind == sys::EntryKind::File;
}

std::expected<Database, SqliteError> msgid_open(const std::filesystem::path& index_path, CommitSync sync) {
    auto parent = index_path.parent_path();
    if (!parent.empty()) {
        // SQLite creates a database file but not its directory, so this must come before the open.
        if (auto made = sys::create_dirs(parent, 0700); !made)
            return std::unexpected(SqliteError{
                SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                fmt::format("cannot create directory {}: {}", parent.string(), made.error().message())});
    }
    auto db = Database::open(index_path);
    if (!db) return std::unexpected(db.error());
    // Tuned before the CREATE TABLE, which may itself commit, so that the requested sync applies
    // to it as well.
    if (auto r = tune_connection(*db, sync); !r) return std::unexpected(r.error());
    if (auto r = db->exec(
            "CREATE TABLE IF NOT EXISTS message_ids (short_id TEXT PRIMARY KEY, owner TEXT NOT NULL, "
            "from_id TEXT NOT NULL, created_at INTEGER NOT NULL, reply_to TEXT)");
        !r)
        return std::unexpected(r.error());
    return std::move(*db);
}

// The lengths keep the variable parts apart: without them, sender "ab" with body "c" would hash
// like sender "a" with body "bc". The time and nonce have a fixed width and need none.
std::array<std::uint8_t, 32> short_id_digest(std::string_view from_id, std::string_view body,
                                             std::int64_t created_at, std::uint64_t nonce) {
    proto::Sha256 digest;
    std::uint8_t word[8];
    put_u64(word, from_id.size());
    digest.update(word).update(from_id);
    put_u64(word, body.size());
    digest.update(word).update(body);
    put_u64(word, static_cast<std::uint64_t>(created_at));
    digest.update(word);
    put_u64(word, nonce);
    digest.update(word);
    return digest.finish();
}

// Reads the digest as a bit string, highest bit first, five bits per character. With first bytes
// 0xB5 0x40 the bits 10110 give 22, W, and the next five, 10101, cross into the second byte and
// give 21, V. Longer prefixes extend shorter ones.
std::string short_id_prefix(const std::array<std::uint8_t, 32>& digest, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned index = 0;
        for (std::size_t b = 5 * i; b < 5 * i + 5; ++b) {
            unsigned bit = 0;
            // Bits past the digest's 256 read as zero; the 52nd character holds bit 255 and four
            // such zeros.
            if (b < 256) bit = (digest[b / 8] >> (7 - b % 8)) & 1u;
            index = (index << 1) | bit;
        }
        out += alphabet[index];
    }
    return out;
}

// Ids grow before the nonce does: a second identical message gets the same digest, finds the
// shortest prefix taken and ends up one character longer if that is free. The owner and reply_to
// are stored but do not affect the id.
std::expected<std::string, SqliteError> msgid_insert_unique(Database& db, std::string_view owner,
                                                            std::string_view from_id, std::string_view body,
                                                            std::int64_t created_at,
                                                            const std::optional<std::string>& reply_to) {
    for (std::uint64_t nonce = 0; nonce < std::numeric_limits<std::uint64_t>::max(); ++nonce) {
        auto digest = short_id_digest(from_id, body, created_at, nonce);
        for (std::size_t n = short_id_min_len; n <= short_id_max_len; ++n) {
            auto candidate = short_id_prefix(digest, n);
            // A plain insert: only a clash on the id itself means "taken, try the
            // next one"; any other refusal (a NOT NULL column, a full disk) would
            // fail the same way for every candidate and is the caller's error.
            auto st = db.prepare(
                "INSERT INTO message_ids (short_id, owner, from_id, created_at, reply_to) VALUES "
                "(?1, ?2, ?3, ?4, ?5)");
            if (!st) return std::unexpected(st.error());
            auto r = st->bind(1, candidate)
                         .bind(2, owner)
                         .bind(3, from_id)
                         .bind(4, created_at)
                         .bind(5, reply_to)
                         .run();
            if (r) return candidate;
            if (r.error().extended_code != SQLITE_CONSTRAINT_PRIMARYKEY) return std::unexpected(r.error());
        }
    }
    return std::unexpected(SqliteError{SQLITE_FULL, SQLITE_FULL, "message short-ID space exhausted"});
}

std::expected<std::string, SqliteError> msgid_assign(const std::filesystem::path& home,
                                                     std::string_view owner, std::string_view from_id,
                                                     std::string_view body, std::int64_t created_at,
                                                     const std::optional<std::string>& reply_to) {
    auto db = msgid_open(msgid_index_path(home));
    if (!db) return std::unexpected(db.error());
    return msgid_insert_unique(*db, owner, from_id, body, created_at, reply_to);
}

// The log is looked for before msgid_open runs, since opening the index and creating its table can
// itself bring a log into being.
std::expected<MsgIdSendIndex, SqliteError> msgid_open_sync_later(const std::filesystem::path& home) {
    const auto index = msgid_index_path(home);
    std::filesystem::path log = index;
    // Appends to the file name, giving index.db-wal; the / operator would make it a path inside
    // index.db.
    log += "-wal";
    // Only a log that is already there may take an unsynced commit: a new
    // one's directory entry is made durable by the synced commit alone.
    auto kind = sys::entry_kind(log, false);
    const bool log_there = kind && *kind == sys::EntryKind::File;
    auto db = msgid_open(index, log_there ? CommitSync::Unsynced : CommitSync::Synced);
    if (!db) return std::unexpected(db.error());
    // An empty path tells msgid_sync_log that there is nothing left to sync.
    return MsgIdSendIndex{std::move(*db), log_there ? std::move(log) : std::filesystem::path{}};
}

std::expected<MsgIdCommitted, SqliteError> msgid_assign_sync_later(
    const std::filesystem::path& home, std::string_view owner, std::string_view from_id,
    std::string_view body, std::int64_t created_at, const std::optional<std::string>& reply_to) {
    auto index = msgid_open_sync_later(home);
    if (!index) return std::unexpected(index.error());
    auto id = msgid_insert_unique(index->db, owner, from_id, body, created_at, reply_to);
    if (!id) return std::unexpected(id.error());
    return MsgIdCommitted{std::move(*id), std::move(index->log)};
}

std::expected<void, std::error_code> msgid_sync_log(const std::filesystem::path& log) {
    if (log.empty()) return {};
    auto fd = sys::open_read(log);
    if (!fd) {
        // A log that is gone counts as done: SQLite deletes it when the last connection closes,
        // after copying its commits into the database file.
        if (fd.error() == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(fd.error());
    }
    return sys::sync(*fd);
}

MsgIdIndexHold::MsgIdIndexHold(std::filesystem::path home) : path_(msgid_index_path(home)) {}

// Whenever a step fails the hold is left empty and nothing is reported; the next call tries
// afresh.
void MsgIdIndexHold::ensure() {
    std::lock_guard lock(mu_);
    // The held connection keeps its file's inode from being given to another.
    // Only a regular file of its own name: a FIFO or device there is never
    // opened, so nothing planted can hold up the ask this runs in.
    const auto kind = sys::entry_kind(path_, false);
    auto now = sys::path_identity(path_);
    if (!kind || *kind != sys::EntryKind::File || !now) {
        db_.reset();
        return;
    }
    // db_ is tested first because device_ and inode_ keep their old values after a reset.
    if (db_ && now->device == device_ && now->inode == inode_) return;
    db_.reset();
    auto db = Database::open(path_, OpenMode::ReadWrite);
    if (!db || !tune_reader(*db)) return;
    // The first read maps the shared index, and the connection keeps it so.
    // A file its maker has not switched to the log yet maps none: it is left
    // for a later ask.
    if (!db->exec("SELECT count(*) FROM sqlite_master")) return;
    bool logged = false;
    if (auto mode = db->prepare("PRAGMA journal_mode")) {
        auto row = mode->step();
        logged = row && *row && mode->column_text(0) == "wal";
    }
    if (!logged) return;
    db_.emplace(std::move(*db));
    device_ = static_cast<std::uint64_t>(now->device);
    inode_ = static_cast<std::uint64_t>(now->inode);
}

std::expected<std::optional<MessageIdRow>, SqliteError> msgid_lookup(const std::filesystem::path& home,
                                                                     std::string_view short_id) {
    auto path = msgid_index_path(home);
    // Checked first because msgid_open would create the directory, file and table just to answer a
    // lookup.
    if (!index_exists(path)) return std::optional<MessageIdRow>{};
    auto db = msgid_open(path);
    if (!db) return std::unexpected(db.error());
    auto st = db->prepare(
        "SELECT short_id, owner, from_id, created_at, reply_to FROM message_ids WHERE short_id = ?1");
    if (!st) return std::unexpected(st.error());
    auto row = st->bind(1, short_id).step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<MessageIdRow>{};
    MessageIdRow r{st->column_text(0), st->column_text(1), st->column_text(2), st->column_int64(3),
                   std::nullopt};
    if (!st->column_is_null(4)) r.reply_to = st->column_text(4);
    return std::optional<MessageIdRow>{std::move(r)};
}

std::expected<std::uint64_t, SqliteError> msgid_count(const std::filesystem::path& home) {
    auto path = msgid_index_path(home);
    if (!index_exists(path)) return 0;
    auto db = msgid_open(path);
    if (!db) return std::unexpected(db.error());
    auto st = db->prepare("SELECT COUNT(*) FROM message_ids");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // COUNT(*) yields one row even for an empty table, so the row flag is not consulted.
    return static_cast<std::uint64_t>(st->column_int64(0));
}

// Checks the form only, not whether the id was ever assigned. Lowercase letters and the digits 0,
// 1, 8 and 9 are refused.
bool is_short_id(std::string_view text) {
    // Every accepted byte is ASCII, so bytes and characters count alike.
    if (text.size() < short_id_min_len || text.size() > short_id_max_len) return false;
    for (char c : text)
        if (alphabet.find(c) == std::string_view::npos) return false;
    return true;
}

}  // namespace vyn::store
