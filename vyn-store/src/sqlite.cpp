#include "vyn/store/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <unistd.h>

#include <limits>
#include <optional>
#include <utility>

#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

SqliteError error_of(sqlite3* db, int code) {
    SqliteError e;
    e.code = code & 0xff;
    e.extended_code = code;
    if (db != nullptr) {
        // The connection's own code is the extended one when the call that failed
        // was the last call on it; prefer it, it says more.
        int ext = sqlite3_extended_errcode(db);
        if ((ext & 0xff) == e.code) e.extended_code = ext;
        e.message = sqlite3_errmsg(db);
    } else {
        e.message = sqlite3_errstr(code);
    }
    return e;
}

// Cached statements live as long as the connection: tell SQLite so it can place
// them where long-lived allocations belong.
int prepare_flags(bool cached) {
    return cached ? SQLITE_PREPARE_PERSISTENT : 0;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

bool SqliteError::is_busy() const {
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

std::string SqliteError::text() const {
    return fmt::format("sqlite error {} (extended {}): {}", code, extended_code, message);
}

std::string sqlite_file_uri(const std::filesystem::path& path) {
    // Absolute, so that the URI always has an empty authority ("file://" then a
    // path that starts with a slash) and a path starting "//" cannot name a host.
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    const std::string& text = ec ? path.native() : abs.native();
    std::string uri = "file://";
    uri.reserve(uri.size() + text.size());
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri += fmt::format("%{:02X}", c);
        }
    }
    return uri;
}

std::string sqlite_quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      borrowed_(std::exchange(other.borrowed_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement::~Statement() {
    if (stmt_ == nullptr) return;
    if (borrowed_ != nullptr) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *borrowed_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
}

namespace {
void note_bind(std::optional<SqliteError>& slot, sqlite3* db, int rc) {
    if (rc != SQLITE_OK && !slot) slot = error_of(db, rc);
}
}  // namespace

Statement& Statement::bind(int index, std::int64_t value) {
    note_bind(bind_error_, sqlite3_db_handle(stmt_), sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLite reads a null pointer as NULL whatever the length, and a default
    // string_view has one: empty text must still be '' (a NOT NULL column takes it).
    const char* data = text.data() == nullptr ? "" : text.data();
    note_bind(bind_error_, sqlite3_db_handle(stmt_),
              sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    note_bind(bind_error_, sqlite3_db_handle(stmt_), sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
    note_bind(bind_error_, sqlite3_db_handle(stmt_), sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    // A zero-length blob must still be a blob, not NULL: give SQLite a valid pointer.
    static const std::uint8_t empty = 0;
    const void* data = bytes.empty() ? &empty : bytes.data();
    note_bind(bind_error_, sqlite3_db_handle(stmt_),
              sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

std::expected<bool, SqliteError> Statement::step() {
    if (bind_error_) return std::unexpected(*bind_error_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    SqliteError e = error_of(sqlite3_db_handle(stmt_), rc);
    // A failed step leaves the statement needing a reset before it can run again.
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(e));
}

std::expected<void, SqliteError> Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
    }
}

bool Statement::column_is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
    return sqlite3_column_double(stmt_, column);
}

std::string Statement::column_text(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    if (p == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
    const void* p = sqlite3_column_blob(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    if (p == nullptr || n <= 0) return {};
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::vector<std::uint8_t>(b, b + n);
}

std::expected<std::uint32_t, SqliteError> Statement::column_u32(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_INTEGER) {
        return std::unexpected(SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                                           fmt::format("column {} does not hold an integer", column)});
    }
    std::int64_t v = sqlite3_column_int64(stmt_, column);
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                                           fmt::format("integer {} out of range at column {}", v, column)});
    }
    return static_cast<std::uint32_t>(v);
}

void Statement::reset() {
    sqlite3_reset(stmt_);
}

// ---- Database ----

Database::Database(sqlite3* db) : db_(db) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
    other.cache_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        other.cache_.clear();
    }
    return *this;
}

Database::~Database() {
    close();
}

void Database::close() {
    for (auto& [sql, entry] : cache_)
        sqlite3_finalize(entry.stmt);
    cache_.clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

namespace {

// SQLite syncs the directory at the first commit of every connection that
// opened its write-ahead log with the create flag, which it always passes: one
// more flush of the disk per process and database, though the log is kept
// from one process to the next and its name was synced by the connection that
// created it, at its first commit, before anything written through it was
// acknowledged. This VFS is the default one except that a log already there
// is opened without that flag; a log that is not there (or vanished meanwhile)
// is created, and its directory synced, as before.
int open_keeping_log(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
    constexpr int log_create = SQLITE_OPEN_WAL | SQLITE_OPEN_CREATE;
    if ((flags & log_create) == log_create && name != nullptr && ::access(name, F_OK) == 0) {
        if (base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags) == SQLITE_OK) return SQLITE_OK;
    }
    return base->xOpen(base, name, file, flags, out_flags);
}

// The VFS's name, registered on first use; null (SQLite's default) when the
// default VFS cannot be found to wrap.
const char* kept_log_vfs() {
    static const char* const name = []() -> const char* {
        // Before SQLite initialises itself (the look-up below does): no
        // connection starts with a bulk page cache, whose twenty lines are
        // written through at its first read although a short-lived one uses
        // two or three; it takes each line as it needs it. A SQLite already
        // initialised refuses this, and keeps its bulk.
        (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        if (base == nullptr) return nullptr;
        static sqlite3_vfs wrapped = *base;
        wrapped.zName = "vyn-kept-log";
        wrapped.pAppData = base;
        wrapped.xOpen = open_keeping_log;
        wrapped.pNext = nullptr;
        if (sqlite3_vfs_register(&wrapped, 0) != SQLITE_OK) return nullptr;
        return wrapped.zName;
    }();
    return name;
}

std::expected<sqlite3*, SqliteError> open_raw(const std::string& name, int flags) {
    sqlite3* db = nullptr;
    // Each connection belongs to one thread at a time (moved, never shared), so
    // SQLite's per-connection mutex is not needed.
    flags |= SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, kept_log_vfs());
    if (rc != SQLITE_OK) {
        SqliteError e = error_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    return db;
}
}  // namespace

namespace {

// What stands at a database's name, or at a name SQLite keeps beside it, that
// vyn will not open: SQLite opens them blocking (a FIFO would hold the command
// until a writer came), follows links (its writes would land in a file outside
// the home) and writes through a second name. Missing is fine: SQLite makes
// what it needs. The refusal names the file.
std::optional<SqliteError> unusable_database_file(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::path file = path;
        file += suffix;
        auto refused = sys::sole_file_refusal(file);
        if (!refused) continue;
        std::string why = refused->message();
        SqliteError e;
        e.code = SQLITE_CANTOPEN;
        e.extended_code = SQLITE_CANTOPEN;
        e.message = fmt::format("{}: {} — it was left as it is", file.string(), why);
        return e;
    }
    return std::nullopt;
}

}  // namespace

std::expected<Database, SqliteError> Database::open(const std::filesystem::path& path, OpenMode mode) {
    if (auto refused = unusable_database_file(path)) return std::unexpected(std::move(*refused));
    int flags = SQLITE_OPEN_NOFOLLOW;
    switch (mode) {
        case OpenMode::ReadWriteCreate:
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            // SQLite would create the file 0644 less the umask, and gives its
            // -wal, -shm and -journal files the database file's mode: made here
            // first, empty and 0600, every one of them is private. An empty file
            // is an empty database to SQLite; any failure but "exists" is left
            // for the open below to report.
            (void)sys::create_exclusive(path, 0600);
            break;
        case OpenMode::ReadWrite:
            flags |= SQLITE_OPEN_READWRITE;
            break;
        case OpenMode::ReadOnly:
            flags |= SQLITE_OPEN_READONLY;
            break;
    }
    auto raw = open_raw(sqlite_file_uri(path), flags);
    if (!raw) return std::unexpected(std::move(raw.error()));
    Database db(*raw);
    // Off by default in SQLite for compatibility; every schema of ours relies on it.
    if (auto fk = db.exec("PRAGMA foreign_keys=ON"); !fk) return std::unexpected(std::move(fk.error()));
    return db;
}

std::expected<Database, SqliteError> Database::open_memory() {
    auto raw = open_raw(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY);
    if (!raw) return std::unexpected(std::move(raw.error()));
    Database db(*raw);
    if (auto fk = db.exec("PRAGMA foreign_keys=ON"); !fk) return std::unexpected(std::move(fk.error()));
    return db;
}

SqliteError Database::last_error(int code) const {
    return error_of(db_, code);
}

std::expected<Statement, SqliteError> Database::prepare(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.borrowed) {
        it->second.borrowed = true;
        return Statement(it->second.stmt, &it->second.borrowed);
    }
    bool cache_it = it == cache_.end();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), prepare_flags(cache_it), &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    if (stmt == nullptr) {
        return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"});
    }
    if (!cache_it) return Statement(stmt, nullptr);
    auto [slot, inserted] = cache_.emplace(std::string(sql), CachedStatement{stmt, true});
    return Statement(stmt, &slot->second.borrowed);
}

std::expected<void, SqliteError> Database::exec(std::string_view sql) {
    std::string text(sql);
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    return {};
}

std::int64_t Database::changes() const {
    return sqlite3_changes64(db_);
}

std::int64_t Database::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

// ---- ImmediateTransaction ----

std::expected<ImmediateTransaction, SqliteError> ImmediateTransaction::begin(Database& db) {
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
    return ImmediateTransaction(&db);
}

ImmediateTransaction::ImmediateTransaction(ImmediateTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

ImmediateTransaction::~ImmediateTransaction() {
    if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

std::expected<void, SqliteError> ImmediateTransaction::commit() {
    if (db_ == nullptr)
        return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "transaction already ended"});
    auto r = db_->exec("COMMIT");
    // A busy COMMIT leaves the transaction open; the caller may retry commit() or
    // drop the transaction, which rolls it back.
    if (!r) return r;
    db_ = nullptr;
    return {};
}

}  // namespace vyn::store
