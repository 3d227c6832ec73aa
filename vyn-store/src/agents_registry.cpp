#include "vyn/store/agents_registry.hpp"

#include <sqlite3.h>

#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/kept_database.hpp"
#include "vyn/store/roster_wait.hpp"
#include "vyn/store/unusable_note.hpp"
#include "vyn/store/sqlite_tuning.hpp"

#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vyn::store {

namespace {

constexpr std::string_view schema_sql =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
constexpr std::string_view register_sql =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view select_address_sql = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view select_all_addresses_sql = "SELECT id, address FROM agents";
constexpr std::string_view select_address_pid_sql = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr std::string_view select_pid_sql = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view remove_sql = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view list_sql = "SELECT id, pid FROM agents";
// Deleting by id alone would also remove a row written by a listener that
// registered again after the listing.
constexpr std::string_view prune_remove_sql = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";

constexpr std::string_view per_statement_budget = "sqlite_busy_handler_per_statement";

template <typename T>
std::string outcome_of(const std::expected<T, SqliteError>& r) {
    return r ? std::string("Ok(())") : fmt::format("Err({})", r.error().text());
}

std::expected<std::optional<std::string>, SqliteError> select_address(Database& db, std::string_view id) {
    auto st = db.prepare(select_address_sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(st->column_text(0));
}

}  // namespace

std::filesystem::path registry_path(const std::filesystem::path& base) {
    return base / ".registry";
}

namespace {

// The look-ups read a registry they cannot open as holding no listener; what
// stands there instead (a FIFO, a link) is said once, naming the file, or a
// send would only say that nobody listens.
void note_unopenable(const std::filesystem::path& base, const SqliteError& e) {
    if (e.code != SQLITE_CANTOPEN) return;
    const auto path = registry_path(base);
    // No file is no listener, which is nothing to say.
    if (auto kind = sys::entry_kind(path, /*follow=*/false); !kind || *kind == sys::EntryKind::Missing) return;
    const std::string said = e.message.starts_with(path.string()) ? e.message
                                                                  : fmt::format("{}: {}", path.string(), e.message);
    note_unusable_once(path, fmt::format("ENDPOINT_REGISTRY_UNUSABLE: {} — read as holding no listener", said));
}

}  // namespace

std::expected<Database, SqliteError> registry_open(const std::filesystem::path& base) {
    std::expected<Database, SqliteError> db = [&] {
        RosterWaitTrace trace("sqlite.open", "none");
        auto opened = Database::open(registry_path(base));
        trace.finish(fmt::format("outcome={}", outcome_of(opened)));
        if (!opened) note_unopenable(base, opened.error());
        return opened;
    }();
    if (!db) return db;
    // A row names a listening process: after a power loss every one of them is
    // gone, so a commit lost with it loses nothing true.
    if (auto tuned = tune_connection(*db, CommitSync::Unsynced); !tuned)
        return std::unexpected(tuned.error());
    {
        RosterWaitTrace trace("sqlite.schema", per_statement_budget);
        auto created = db->exec(schema_sql);
        trace.finish(fmt::format("outcome={}", outcome_of(created)));
        if (!created) return std::unexpected(created.error());
    }
    return db;
}

namespace {

// A look-up reads the file as its writers left it: no switch to WAL (the
// writer made it), no schema to create (no table is no row) and no registry
// made where there is none (no file is no listener). Only a dead row found
// calls for a writer's connection.
std::expected<Database, SqliteError> registry_open_reader(const std::filesystem::path& base) {
    RosterWaitTrace trace("sqlite.open", "none");
    auto opened = Database::open(registry_path(base), OpenMode::ReadOnly);
    if (!opened) note_unopenable(base, opened.error());
    if (opened)
        if (auto tuned = tune_reader(*opened); !tuned) opened = std::unexpected(tuned.error());
    trace.finish(fmt::format("outcome={}", outcome_of(opened)));
    return opened;
}

// One thread's reader of the registry, kept from one look-up to the next (see
// KeptDatabase): a long-lived thread that delivers one message after another
// (a dispatch worker of the brain) reads the file's schema once instead of per
// message.
std::expected<Database*, SqliteError> registry_reader_kept(const std::filesystem::path& base) {
    static thread_local KeptDatabase kept;
    return kept.get(registry_path(base), [&] { return registry_open_reader(base); });
}

// Only a listener's registration makes the file: a look-up or a removal that
// finds none has nothing to read or remove, and making one would only make
// every later look-up open a database to learn that no listener is there.
bool registry_present(const std::filesystem::path& base) {
    auto kind = sys::entry_kind(registry_path(base), /*follow=*/false);
    return kind && *kind != sys::EntryKind::Missing;
}

}  // namespace

std::expected<void, SqliteError> registry_insert_on(Database& db, std::string_view id,
                                                    std::string_view address, std::uint32_t pid) {
    auto st = db.prepare(register_sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, id).bind(2, address).bind(3, std::int64_t{pid}).bind(4, registry_started_now());
    return st->run();
}

std::expected<void, SqliteError> registry_insert(std::string_view id, std::string_view address,
                                                 std::uint32_t pid, const std::filesystem::path& base) {
    auto db = registry_open(base);
    if (!db) return std::unexpected(db.error());
    return registry_insert_on(*db, id, address, pid);
}

std::expected<void, SqliteError> registry_remove_on(Database& db, std::string_view id) {
    auto st = db.prepare(remove_sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    return st->run();
}

std::expected<void, SqliteError> registry_remove(std::string_view id, const std::filesystem::path& base) {
    if (!registry_present(base)) return {};
    auto db = registry_open(base);
    if (!db) return std::unexpected(db.error());
    return registry_remove_on(*db, id);
}

std::optional<std::string> registry_lookup_address(std::string_view id, const std::filesystem::path& base) {
    RosterWaitTrace lookup("sqlite.lookup_address", per_statement_budget);
    lookup.line(fmt::format("endpoint={} producer=opening_registry", id));
    auto db = registry_open(base);
    if (!db) {
        lookup.finish(fmt::format("outcome=open_error error={}", db.error().text()));
        return std::nullopt;
    }
    RosterWaitTrace select("sqlite.select_address", per_statement_budget);
    auto found = select_address(*db, id);
    // No row is reported as a failed query, the way a single-row query sees it.
    std::string outcome = !found                ? fmt::format("Err({})", found.error().text())
                          : !found->has_value() ? std::string("Err(Query returned no rows)")
                                                : std::string("Ok(())");
    select.finish(fmt::format("outcome={}", outcome));
    lookup.finish(fmt::format("outcome={} producer=query_returned", outcome));
    if (!found) return std::nullopt;
    return std::move(*found);
}

std::unordered_map<std::string, std::string> registry_addresses(const std::filesystem::path& base) {
    RosterWaitTrace lookup("sqlite.lookup_addresses", per_statement_budget);
    auto db = registry_open(base);
    if (!db) {
        lookup.finish(fmt::format("outcome=open_error error={}", db.error().text()));
        return {};
    }
    std::unordered_map<std::string, std::string> out;
    auto st = db->prepare(select_all_addresses_sql);
    if (!st) {
        lookup.finish(fmt::format("outcome=Err({}) rows=0", st.error().text()));
        return {};
    }
    for (;;) {
        auto row = st->step();
        if (!row) {
            lookup.finish(fmt::format("outcome=Err({}) rows={}", row.error().text(), out.size()));
            return out;
        }
        if (!*row) break;
        out.insert_or_assign(st->column_text(0), st->column_text(1));
    }
    lookup.finish(fmt::format("outcome=Ok(()) rows={}", out.size()));
    return out;
}

std::optional<std::string> registry_lookup_live_address(std::string_view id,
                                                        const std::filesystem::path& base) {
    // Only the asked row is judged, on one connection: a send costs the same
    // whatever else the registry holds.
    RosterWaitTrace lookup("sqlite.lookup_address", per_statement_budget);
    lookup.line(fmt::format("endpoint={} producer=opening_registry", id));
    std::optional<std::pair<std::string, std::uint32_t>> found;
    {
        auto db = registry_reader_kept(base);
        if (!db) {
            lookup.finish(fmt::format("outcome=open_error error={}", db.error().text()));
            return std::nullopt;
        }
        auto st = (*db)->prepare(select_address_pid_sql);
        if (!st) return std::nullopt;
        auto row = st->bind(1, id).step();
        if (!row || !*row) {
            lookup.finish("outcome=Err(Query returned no rows) producer=query_returned");
            return std::nullopt;
        }
        auto pid = st->column_u32(1);
        if (!pid) return std::nullopt;
        found.emplace(st->column_text(0), *pid);
    }
    if (!endpoint_is_live(id, found->second, base)) {
        auto db = registry_open(base);
        if (!db) return std::nullopt;
        auto st = db->prepare(prune_remove_sql);
        if (st) (void)st->bind(1, id).bind(2, std::int64_t{found->second}).run();
        lookup.finish("outcome=Err(Query returned no rows) producer=row_pruned");
        return std::nullopt;
    }
    lookup.finish("outcome=Ok(()) producer=query_returned");
    return std::move(found->first);
}

std::optional<std::uint32_t> registry_pid_of(std::string_view id, const std::filesystem::path& base) {
    if (!registry_present(base)) return std::nullopt;
    auto db = registry_open(base);
    if (!db) return std::nullopt;
    auto st = db->prepare(select_pid_sql);
    if (!st) return std::nullopt;
    st->bind(1, id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto pid = st->column_u32(0);
    if (!pid) return std::nullopt;
    return *pid;
}

std::expected<void, SqliteError> registry_prune_dead(const std::filesystem::path& base) {
    if (!registry_present(base)) return {};
    auto db = registry_open(base);
    if (!db) return std::unexpected(db.error());

    std::vector<std::pair<std::string, std::uint32_t>> rows;
    {
        auto st = db->prepare(list_sql);
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto pid = st->column_u32(1);
            if (!pid) return std::unexpected(pid.error());
            rows.emplace_back(st->column_text(0), *pid);
        }
    }

    // Judge every row before deleting any, so the listing is not held open while
    // endpoint records are read.
    std::vector<std::pair<std::string, std::uint32_t>> dead;
    for (auto& [id, pid] : rows) {
        if (!endpoint_is_live(id, pid, base)) dead.emplace_back(std::move(id), pid);
    }
    for (const auto& [id, pid] : dead) {
        auto st = db->prepare(prune_remove_sql);
        if (!st) return std::unexpected(st.error());
        st->bind(1, id).bind(2, std::int64_t{pid});
        if (auto r = st->run(); !r) return r;
    }
    return {};
}

std::string registry_started_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? std::string("0") : fmt::format("{}", secs);
}

}  // namespace vyn::store
