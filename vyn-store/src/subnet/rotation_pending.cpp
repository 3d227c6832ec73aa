/*
 * Keeps the seed rotations that wait for a deadline, one entry per subnet, in a JSON file.
 * rotation_schedule creates or tightens an entry, rotation_set_pending_admin may attach an admin
 * seed, rotation_due names the entries whose time has come, and rotation_remove drops one. These
 * work on a RotationPending in memory and save nothing themselves. Loading, saving and updating go
 * through the shared whole-file helpers with one format, which joins the parser and the renderer
 * below.
 */
#include "vyn/store/subnet/rotation_pending.hpp"

#include <algorithm>
#include <array>

#include "vyn/proto/hex.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

template <>
struct vyn::proto::Codec<vyn::store::PendingRotation> {
    using R = vyn::store::PendingRotation;
    // The admin seed is optional because rotation_schedule creates an entry without one and
    // rotation_set_pending_admin adds it later.
    static constexpr auto fields = std::tuple{
        field("deadline_ms", &R::deadline_ms),
        field("revokees", &R::revokees),
        field("pending_admin_hex", &R::pending_admin_hex, omitted, default_none),
    };
};

template <>
struct vyn::proto::Codec<vyn::store::RotationPending> {
    using R = vyn::store::RotationPending;
    static constexpr auto fields = std::tuple{
        field("subnets", &R::subnets, always, default_empty),
    };
};

namespace vyn::store {

namespace {

// The one object whose repeated keys read as the later entry: the map of subnets.
constexpr std::array<std::string_view, 1> last_wins_in{"/subnets"};

// Two stages can fail, the JSON syntax and the decoding into the record, and both reduce their
// error to text.
std::expected<RotationPending, std::string> parse_pending(std::string_view text) {
    auto doc = parse_stored_json(text, last_wins_in);
    if (!doc) return std::unexpected(doc.error().text());
    auto store = proto::decode_record<RotationPending>(*doc);
    if (!store) return std::unexpected(store.error().text());
    return std::move(*store);
}

std::expected<std::string, std::string> render_pending(const RotationPending& store) {
    // dump throws on a string that is not valid UTF-8, such as a bad revokee. The catch turns that
    // into an error result for the save.
    try {
        return proto::encode_record(store).dump(2);
    } catch (const proto::Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Holds the admin seed to install: flushed before a save reports success.
constexpr WholeFileFormat<RotationPending> pending_format{
    .parse = parse_pending, .render = render_pending, .missing = nullptr, .durable = true};

// A template so that one body serves const and mutable maps, giving the matching iterator type for
// each.
template <class Map>
auto find_in(Map& map, std::string_view key) {
    return map.find(std::string(key));
}

WholeFileError rotation_home_error(const IoError& e) {
    return WholeFileError{WholeFileError::Kind::Home, {}, e.text()};
}

}  // namespace

const WholeFileFormat<RotationPending>& rotation_pending_format() {
    return pending_format;
}

// A file that cannot be read or parsed gives an empty store with no report, so an empty result
// does not prove that nothing is pending.
RotationPending rotation_pending_read(const Path& file) {
    auto text = store::read_document(file);
    if (!text) return {};
    return parse_pending(*text).value_or(RotationPending{});
}

RotationPending rotation_pending_load() {
    auto file = rotation_pending_path();
    if (!file) return {};
    return rotation_pending_read(*file);
}

std::expected<void, WholeFileError> rotation_pending_write(const RotationPending& store, const Path& file) {
    return locked_save(file, pending_format, store);
}

std::expected<void, WholeFileError> rotation_pending_save(const RotationPending& store) {
    auto file = rotation_pending_path();
    if (!file) return std::unexpected(rotation_home_error(file.error()));
    return rotation_pending_write(store, *file);
}

std::expected<void, WholeFileError> rotation_pending_update_at(
    const Path& file, const std::function<bool(RotationPending&)>& change) {
    return locked_update(file, pending_format, change);
}

// Finds the default path and leaves the rest to rotation_pending_update_at. If the path cannot be
// found, change is not called.
std::expected<void, WholeFileError> rotation_pending_update(
    const std::function<bool(RotationPending&)>& change) {
    auto file = rotation_pending_path();
    if (!file) return std::unexpected(rotation_home_error(file.error()));
    return rotation_pending_update_at(*file, change);
}

// Merges into an existing entry rather than replacing it, and a pending admin seed stays. An entry
// with deadline 5000 and revokees a, b, scheduled again with 3000 and b, c, ends with 3000 and a,
// b, c.
void rotation_schedule(RotationPending& store, std::string_view subnet, std::span<const std::string> revokees,
                       std::uint64_t deadline_ms) {
    // try_emplace leaves an existing entry untouched. For a new one the min below changes nothing,
    // as it already has this deadline.
    auto [it, added] = store.subnets.try_emplace(std::string(subnet), PendingRotation{deadline_ms, {}, {}});
    PendingRotation& pending = it->second;
    pending.deadline_ms = std::min(pending.deadline_ms, deadline_ms);
    // Revokee lists stay a handful long: a linear look-up is the cheap one.
    for (const auto& revokee : revokees)
        if (std::ranges::find(pending.revokees, revokee) == pending.revokees.end())
            pending.revokees.push_back(revokee);
}

bool rotation_set_pending_admin(RotationPending& store, std::string_view subnet,
                                const SubnetSeed& admin_seed) {
    auto it = find_in(store.subnets, subnet);
    if (it == store.subnets.end()) return false;
    // The first seed stays: a later call does not replace it but still returns true. True
    // therefore means that the subnet has an entry, and the seed in force must be read back with
    // rotation_pending_admin_seed.
    if (!it->second.pending_admin_hex) it->second.pending_admin_hex = proto::hex_encode(admin_seed);
    return true;
}

// The deadline is inclusive: 1000 is due when now_ms is 1000. Entries stay in the store until
// rotation_remove, and the names are copies, so the caller may remove entries while walking the
// result.
std::vector<std::string> rotation_due(const RotationPending& store, std::uint64_t now_ms) {
    std::vector<std::string> due;
    for (const auto& [name, pending] : store.subnets)
        if (pending.deadline_ms <= now_ms) due.push_back(name);
    return due;
}

// No entry, no seed and a seed text that does not decode all give nullopt.
std::optional<SubnetSeed> rotation_pending_admin_seed(const RotationPending& store, std::string_view subnet) {
    auto it = find_in(store.subnets, subnet);
    if (it == store.subnets.end() || !it->second.pending_admin_hex) return std::nullopt;
    return decode_seed_hex(*it->second.pending_admin_hex);
}

// A pending admin seed is erased with its entry, so read it first if it is still needed.
bool rotation_remove(RotationPending& store, std::string_view subnet) {
    return store.subnets.erase(std::string(subnet)) > 0;
}

}  // namespace vyn::store
