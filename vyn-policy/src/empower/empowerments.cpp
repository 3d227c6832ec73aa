/*
 * Keeps, for each seat, the list of subnets it is empowered for, as a small JSON file in the
 * seat's folder, and grants, revokes or moves that list. Functions that take a seat id resolve the
 * file's path first, and one shared format value carries parse and render into the locked
 * operations. Loads turn every failure into an empty record, so a damaged file grants nothing,
 * while saves and single revocations report their errors as text. A move clears the old seat
 * before it writes the new one, so a failure in between loses the grants rather than doubling
 * them.
 */
#include "vyn/policy/empower/empowerments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

template <>
struct vyn::proto::Codec<vyn::policy::empower::Empowerments> {
    using R = vyn::policy::empower::Empowerments;
    // The key is written even for an empty list, which gives the same text as the fallback in
    // empowerments_clear_at.
    static constexpr auto fields = std::tuple{
        field("subnets", &R::subnets, always, default_empty),
    };
};

namespace vyn::policy::empower {

namespace {

constexpr store::WholeFileFormat<Empowerments> empowerments_format{
    .parse = empowerments_parse, .render = empowerments_render, .missing = nullptr, .durable = false};

// The path goes in front because the system's message alone does not say which file it concerns.
std::string path_error(const store::Path& path, std::error_code ec) {
    return fmt::format("{}: {}", path.string(), ec.message());
}

// Deletes a seat's file under its lock. A seat folder that is not there holds
// no file, and is not made just to be locked.
std::expected<void, std::string> remove_seat_file(const store::Path& path) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a seat folder that is a link does not count as
    // a directory and its target is left alone.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path.parent_path(), ec))) return {};
    auto held = store::lock_store(path, empowerments_format);
    if (!held) return std::unexpected(held.error().text());
    auto removed = sys::remove_file(path);
    // A file that is already gone is the wanted end state, so revoking twice succeeds both times.
    if (!removed && removed.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(path_error(path, removed.error()));
    return {};
}

std::error_code delete_file(const store::Path& path) {
    auto removed = sys::remove_file(path);
    return removed ? std::error_code{} : removed.error();
}

}  // namespace

std::expected<Empowerments, std::string> empowerments_parse(std::string_view text) {
    auto doc = store::parse_stored_json(text);
    if (!doc) return std::unexpected(doc.error().text());
    auto record = proto::decode_record<Empowerments>(*doc);
    if (!record) return std::unexpected(record.error().text());
    return std::move(*record);
}

// Writing JSON throws on a string that is not valid UTF-8; the catch turns that into an error
// value, which is how the store's format reports a failed render.
std::expected<std::string, std::string> empowerments_render(const Empowerments& record) {
    try {
        return proto::encode_record(record).dump(2);
    } catch (const proto::Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A missing, an unreadable and a damaged file all give the empty record, so a caller cannot tell
// them from a seat without grants.
Empowerments empowerments_load_at(const store::Path& path) {
    auto text = store::read_document(path);
    if (!text) return {};
    auto record = empowerments_parse(*text);
    if (!record) return {};
    return std::move(*record);
}

Empowerments empowerments_load(std::string_view seat_id) {
    auto path = store::session_empowerments_path(seat_id);
    if (!path) return {};
    return empowerments_load_at(*path);
}

// Replaces the stored list as a whole, unlike empower_seat, which adds to the one already there.
std::expected<void, std::string> empowerments_save_at(const store::Path& path, const Empowerments& record) {
    return store::with_error_text(store::locked_save(path, empowerments_format, record));
}

std::expected<void, std::string> empowerments_save(std::string_view seat_id, const Empowerments& record) {
    auto path = store::session_empowerments_path(seat_id);
    if (!path) return std::unexpected(path.error().text());
    return empowerments_save_at(*path, record);
}

// Keeps the list free of duplicates and in the order of first grant: adding "a", "b" and "a" again
// leaves "a", "b".
void empowerments_add(Empowerments& record, std::string_view subnet) {
    if (!empowerments_has(record, subnet)) record.subnets.emplace_back(subnet);
}

bool empowerments_has(const Empowerments& record, std::string_view subnet) {
    return std::ranges::find(record.subnets, subnet) != record.subnets.end();
}

std::expected<void, std::string> empower_seat(std::string_view seat_id, std::string_view subnet) {
    auto path = store::session_empowerments_path(seat_id);
    if (!path) return std::unexpected(path.error().text());
    return store::with_error_text(store::locked_update(
        *path, empowerments_format, [&](Empowerments& record) { empowerments_add(record, subnet); }));
}

std::expected<void, std::string> empowerments_revoke(std::string_view seat_id) {
    auto path = store::session_empowerments_path(seat_id);
    if (!path) return std::unexpected(path.error().text());
    return remove_seat_file(*path);
}

// Best effort: a seat whose lock or deletion fails is skipped, and the result counts only files
// really deleted. With three other seats, one without a file and one that cannot be locked, it
// returns at most 1.
std::size_t empowerments_revoke_others(std::string_view seat_id) {
    auto own = store::session_dir(seat_id);
    auto root = store::sessions_dir();
    if (!own || !root) return 0;
    // The error_code forms keep the walk from throwing; a failure midway ends it with the count
    // reached so far.
    std::error_code ec;
    std::filesystem::directory_iterator it(*root, ec);
    if (ec) return 0;
    std::size_t count = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const store::Path entry = it->path();
        // Paths are compared by their spelling, without asking the file system.
        if (entry == *own) continue;
        // Only real seat folders: a link is not followed to delete a file elsewhere.
        std::error_code kind_ec;
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(entry, kind_ec))) continue;
        const store::Path file = entry / "empowerments.json";
        if (!std::filesystem::exists(std::filesystem::symlink_status(file, kind_ec))) continue;
        auto held = store::lock_store(file, empowerments_format);
        if (!held) continue;
        if (sys::remove_file(file)) ++count;
    }
    return count;
}

// Any other endpoint id, or an engine room with no recorded session, leaves nothing to revoke and
// counts as success.
std::expected<void, std::string> engine_room_drop_authority(std::string_view endpoint_id) {
    if (!engineroom::is_engine_room_id(endpoint_id)) return {};
    auto seat = engineroom::engine_room_session_id();
    if (!seat) return {};
    return empowerments_revoke(*seat);
}

// False means the file is gone, true that it still exists but was emptied; an error means that
// neither deleting nor emptying worked.
std::expected<bool, std::string> empowerments_clear_at(const store::Path& path, const Removal& removal) {
    const std::error_code ec = removal(path);
    if (!ec || ec == std::errc::no_such_file_or_directory) return false;
    // It could not be deleted: empty it in place so the old seat holds nothing.
    const std::string empty = empowerments_render(Empowerments{}).value_or("{\n  \"subnets\": []\n}");
    if (auto written = sys::write_file(path, empty, 0600); !written)
        return std::unexpected(path_error(path, written.error()));
    return true;
}

EmpowerCarry empowerments_carry_with(std::string_view from_seat, std::string_view to_seat,
                                     const Removal& removal) {
    auto from = store::session_empowerments_path(from_seat);
    auto to = store::session_empowerments_path(to_seat);
    if (!from || !to) return CarryNothing{};
    // With one and the same file, the move would delete the grants only to write them back, and
    // lose them if that write failed.
    if (*from == *to) return CarryNothing{};
    Empowerments record;
    std::expected<bool, std::string> cleared = false;
    {
        // The inner block ends the old seat's lock before the new seat's file is saved under its
        // own, so two moves in opposite directions cannot wait for each other.
        std::error_code ec;
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(from->parent_path(), ec)))
            return CarryNothing{};
        auto held = store::lock_store(*from, empowerments_format);
        if (!held) return CarryClearFailed{*from, held.error().text()};
        // Taken before the file is cleared: from here until the save below, the grants being moved
        // live only in this record.
        record = held->store();
        // The old file goes before anything is written anywhere.
        cleared = empowerments_clear_at(*from, removal);
    }
    if (record.subnets.empty()) return CarryNothing{};
    // If the old seat may still hold the grants, the new one does not get them.
    if (!cleared) return CarryClearFailed{*from, cleared.error()};
    // The list replaces what the new seat had; the two are not merged.
    if (auto saved = empowerments_save_at(*to, record); !saved) return CarrySaveFailed{saved.error()};
    return CarryCarried{record.subnets, *cleared};
}

EmpowerCarry empowerments_carry(std::string_view from_seat, std::string_view to_seat) {
    return empowerments_carry_with(from_seat, to_seat, delete_file);
}

std::string empowerment_line(std::string_view subnet) {
    return fmt::format(
        "empowered for {} via admin bring-up — this seat may set that subnet's control-surface modes until the "
        "session ends or the controller detaches",
        subnet);
}

}  // namespace vyn::policy::empower
