/*
 * Keeps the engine room's record, a JSON file with its home subnet, adapter, provisioning time and
 * the nodes it is advertised to, and answers whether it is offline, advertisable or hidden from a
 * node. Saves and provisioning go through one locked whole-file format, in which an empty optional
 * stands for no file. The state questions join two sources: the endpoint's info, which tells
 * whether it is controlled and by which session, and this record. If either cannot be read, the
 * engine room counts as offline and hidden.
 */
#include "vyn/policy/engineroom/engine_room.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

template <>
struct vyn::proto::Codec<vyn::policy::engineroom::EngineRoom> {
    using R = vyn::policy::engineroom::EngineRoom;
    // Text without a home subnet or an adapter does not decode, so engine_room_load_at gives no
    // record for it and the engine room counts as offline.
    static constexpr auto fields = std::tuple{
        field("home_subnet", &R::home_subnet, always, required),
        field("adapter", &R::adapter, always, required),
        field("advertise_to", &R::advertise_to, omitted, default_empty),
        field("provisioned_ms", &R::provisioned_ms, always, default_empty),
    };
};

namespace vyn::policy::engineroom {

namespace {

// The record as a whole-file store: none stands for a file that is not there.
using RecordFile = std::optional<EngineRoom>;

// Damaged text is an error and not an empty optional, so that damage is not mistaken for a file
// that is not there.
std::expected<RecordFile, std::string> parse_record_file(std::string_view text) {
    auto record = engine_room_parse(text);
    if (!record) return std::unexpected(record.error());
    return RecordFile(std::move(*record));
}

// An empty optional cannot be written out; taking the record away is the work of
// engine_room_remove_at.
std::expected<std::string, std::string> render_record_file(const RecordFile& record) {
    if (!record) return std::unexpected(std::string("no engine-room record to write"));
    return engine_room_render(*record);
}

constexpr store::WholeFileFormat<RecordFile> record_format{
    .parse = parse_record_file, .render = render_record_file, .missing = nullptr, .durable = false};

std::optional<store::InfoJson> engine_room_info() {
    auto dir = engine_room_endpoint_dir();
    if (!dir) return std::nullopt;
    return store::info_read(*dir);
}

}  // namespace

bool is_engine_room_id(std::string_view id) {
    return proto::is_engine_room_id(id);
}

// Succeeds for every id but the reserved one. The message uses the id twice, so the command it
// suggests can be copied as it stands.
std::expected<void, std::string> check_not_engine_room_id(std::string_view id) {
    if (!is_engine_room_id(id)) return {};
    return std::unexpected(fmt::format(
        "'{0}' is reserved for this node's engine room and is never brought up by hand — bring it up with "
        "`vyn rc {0}`, which asks for a member or admin code for its anchor subnet. Nothing was created.",
        id));
}

store::IoResult<store::Path> engine_room_endpoint_dir() {
    return store::endpoint_dir(proto::engine_room_id);
}

std::expected<EngineRoom, std::string> engine_room_parse(std::string_view text) {
    auto doc = store::parse_stored_json(text);
    if (!doc) return std::unexpected(doc.error().text());
    auto record = proto::decode_record<EngineRoom>(*doc);
    if (!record) return std::unexpected(record.error().text());
    return std::move(*record);
}

std::expected<std::string, std::string> engine_room_render(const EngineRoom& record) {
    try {
        return proto::encode_record(record).dump(2);
    } catch (const proto::Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A missing, an unreadable and a damaged file all come back as no record.
std::optional<EngineRoom> engine_room_load_at(const store::Path& path) {
    auto text = store::read_document(path);
    if (!text) return std::nullopt;
    auto record = engine_room_parse(*text);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::optional<EngineRoom> engine_room_load() {
    auto path = store::engine_room_path();
    if (!path) return std::nullopt;
    return engine_room_load_at(*path);
}

std::expected<void, std::string> engine_room_save_at(const store::Path& path, const EngineRoom& record) {
    return store::with_error_text(store::locked_save(path, record_format, RecordFile(record)));
}

// Writes a fresh record over whatever is there and tells through replaced whether a record stood
// there before.
std::expected<Provisioned, std::string> engine_room_provision(const store::Path& path,
                                                               std::string_view home_subnet,
                                                               std::string_view adapter, std::uint64_t now_ms) {
    Provisioned out;
    out.record.home_subnet = std::string(home_subnet);
    out.record.adapter = std::string(adapter);
    out.record.provisioned_ms = now_ms;
    auto updated = store::locked_update(path, record_format, [&](RecordFile& current) {
        // Must come before the assignment below, which fills current in every case.
        out.replaced = current.has_value();
        // The old record is replaced whole, its advertise_to list included: one that was
        // advertised to two nodes is advertised to none after provisioning.
        current = out.record;
    });
    if (!updated) return std::unexpected(updated.error().text());
    return out;
}

std::expected<void, std::string> engine_room_remove_at(const store::Path& path) {
    auto removed = sys::remove_file(path);
    // Removing a record that is not there succeeds, so the call can be repeated.
    if (!removed && removed.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(fmt::format("{}: {}", path.string(), removed.error().message()));
    return {};
}

std::expected<void, std::string> engine_room_remove() {
    auto path = store::engine_room_path();
    if (!path) return std::unexpected(path.error().text());
    return engine_room_remove_at(*path);
}

// The node id must match an entry exactly; an empty list advertises to no node, not to all.
bool engine_room_advertises_to(const EngineRoom& record, std::string_view node_id) {
    return std::ranges::find(record.advertise_to, node_id) != record.advertise_to.end();
}

// Being online takes both a controller and a readable record; endpoint info that cannot be read
// counts as no controller.
bool engine_room_offline() {
    auto info = engine_room_info();
    const bool controlled = info && info->controlled;
    if (!controlled) return true;
    return !engine_room_load().has_value();
}

bool engine_room_advertisable() {
    if (engine_room_offline()) return false;
    // engine_room_offline passes on only its answer, so the record is loaded again, and checked
    // again because the file may have gone in the meantime.
    auto record = engine_room_load();
    return record && !record->advertise_to.empty();
}

// Any doubt hides it. While it is controlled and advertised to "a" alone, it is hidden from "b"
// but not from "a".
bool engine_room_hidden_from(std::string_view node_id) {
    if (engine_room_offline()) return true;
    auto record = engine_room_load();
    return !record || !engine_room_advertises_to(*record, node_id);
}

// An empty session id counts as none, so engine_room_drop_authority does not go on to revoke for a
// seat without a name.
std::optional<std::string> engine_room_session_id() {
    auto info = engine_room_info();
    if (!info || info->session_id.empty()) return std::nullopt;
    return info->session_id;
}

// Gaining or losing a controller is a change too: none to 5, 5 to none and 5 to 7 are changes,
// none to none and 5 to 5 are not.
bool engine_room_controller_changed(const std::optional<std::uint64_t>& before,
                                    const std::optional<std::uint64_t>& after) {
    return before != after;
}

// Without a holder, every connection counts as not holding it.
bool engine_room_not_holder(const std::optional<std::uint64_t>& holder, std::uint64_t connection) {
    return !holder || *holder != connection;
}

}  // namespace vyn::policy::engineroom
