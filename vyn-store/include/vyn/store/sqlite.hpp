#pragma once
// The small RAII layer over SQLite that every database of the node goes through:
// one connection per owner, statements prepared once per connection and reused,
// immediate transactions for writers, and column upgrades for older files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vyn::store {

// A failure reported by SQLite (or by reading a value out of a row).
struct SqliteError {
    int code = 0;           // primary result code (SQLITE_BUSY, ...)
    int extended_code = 0;  // extended result code (SQLITE_BUSY_SNAPSHOT, ...)
    std::string message;

    // SQLITE_BUSY or SQLITE_LOCKED, extended forms included: the other writer may
    // let go, so the caller may try again.
    bool is_busy() const;
    // "sqlite error 5 (extended 517): database is locked"
    std::string text() const;
};

class Database;

// A prepared statement borrowed from its connection's cache. Parameters are
// numbered from 1 (?1, ?2, ...). Giving the handle back resets the statement and
// clears its bindings, so the next user starts clean.
class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::nullptr_t);
    Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }

    // One step: true when a row is ready, false when the statement is done.
    // A binding that failed earlier is reported here.
    std::expected<bool, SqliteError> step();
    // Steps until done; for statements that return no rows.
    std::expected<void, SqliteError> run();

    bool column_is_null(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    std::vector<std::uint8_t> column_blob(int column) const;
    // The integer in the column when it holds an integer that fits, else an
    // error naming the value (a stored pid that is not a pid, say).
    std::expected<std::uint32_t, SqliteError> column_u32(int column) const;

    // Back to the first step with the bindings kept, for running it again.
    void reset();

  private:
    friend class Database;
    // borrowed: the cache entry's flag for a cached statement, null for a one-off.
    Statement(sqlite3_stmt* stmt, bool* borrowed) : stmt_(stmt), borrowed_(borrowed) {}

    sqlite3_stmt* stmt_;
    bool* borrowed_;
    std::optional<SqliteError> bind_error_;
};

// How a database file is opened.
enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly };

// One connection. Not shared between threads; move it to hand it over. Every
// Statement borrowed from it must be gone before it is closed.
class Database {
  public:
    // Opens the file as a plain path: the name is given to SQLite as a file: URI
    // built here, so no part of a path is ever read as a URI parameter. Foreign
    // keys are switched on and extended result codes are reported.
    static std::expected<Database, SqliteError> open(const std::filesystem::path& path,
                                                     OpenMode mode = OpenMode::ReadWriteCreate);
    // A private in-memory database (tests, scratch work).
    static std::expected<Database, SqliteError> open_memory();

    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // The statement for this text, prepared on first use and kept for the life of
    // the connection. If the cached one is still borrowed (a nested use of the same
    // text), a one-off statement is prepared instead.
    std::expected<Statement, SqliteError> prepare(std::string_view sql);

    // Runs one or more statements that take no parameters and return no rows
    // (schema statements, pragmas with no result of interest).
    std::expected<void, SqliteError> exec(std::string_view sql);

    // The error SQLite holds for the last failed call on this connection.
    SqliteError last_error(int code) const;

    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    sqlite3* handle() const { return db_; }

  private:
    explicit Database(sqlite3* db);
    void close();

    struct CachedStatement {
        sqlite3_stmt* stmt = nullptr;
        bool borrowed = false;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    sqlite3* db_ = nullptr;
    // Keyed by the statement text; node-based, so an entry stays put (and its flag
    // stays valid) while a Statement borrows it, even across a move of the map.
    std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> cache_;
};

// A write transaction taken with BEGIN IMMEDIATE, so that the write lock is held
// from the start and a writer never fails half-way on a lock upgrade. Rolled back
// when dropped without commit().
class ImmediateTransaction {
  public:
    static std::expected<ImmediateTransaction, SqliteError> begin(Database& db);
    ImmediateTransaction(ImmediateTransaction&& other) noexcept;
    ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
    ~ImmediateTransaction();

    std::expected<void, SqliteError> commit();

  private:
    explicit ImmediateTransaction(Database* db) : db_(db) {}
    Database* db_;
};

// Builds the file: URI under which a path is opened (exposed for tests).
std::string sqlite_file_uri(const std::filesystem::path& path);

// Quotes a table or column name for a statement ("a""b").
std::string sqlite_quote_identifier(std::string_view name);

}  // namespace vyn::store
