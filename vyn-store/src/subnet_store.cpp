/*
 * Loads, saves and searches the list of subnets, which is kept as one JSON file. The codecs map
 * the records to JSON, and the parse and render functions form the file format handed to the
 * shared locked_save and locked_update helpers. The functions without a path argument find the
 * default file and call their counterparts that take one. File errors reach callers as
 * SubnetStoreError of kind Io, except in the checked read, which gives the WholeFileError itself.
 * The find functions at the end are what the seed operations use to reach a record.
 */
#include "vyn/store/subnet_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/store/unusable_note.hpp"
#include "vyn/sys/file.hpp"

template <>
struct vyn::proto::Codec<vyn::store::DeclaredSeen> {
    using R = vyn::store::DeclaredSeen;
    // A note stored without seen_ms reads as time 0, but one without a mode has no default to fall
    // back on.
    static constexpr auto fields = std::tuple{
        field("mode", &R::mode),
        field("seen_ms", &R::seen_ms, always, default_value(std::uint64_t{0})),
    };
};

template <>
struct vyn::proto::Codec<vyn::store::SubnetRecord> {
    using R = vyn::store::SubnetRecord;
    // The field names are the keys on disk, so renaming one makes stored files unreadable or drops
    // their value. The optional fields read as empty when absent, and hide_new_endpoints reads as
    // false.
    static constexpr auto fields = std::tuple{
        field("name", &R::name),
        field("seed_hex", &R::seed_hex),
        field("epoch", &R::epoch),
        field("prev_seed_hex", &R::prev_seed_hex, omitted, default_none),
        field("admin_seed_hex", &R::admin_seed_hex, omitted, default_none),
        field("mode", &R::mode, omitted, default_none),
        field("declared_seen", &R::declared_seen, omitted, default_none),
        field("user", &R::user, omitted, default_none),
        field("created", &R::created),
        field("hide_new_endpoints", &R::hide_new_endpoints, always, default_value(false)),
    };
};

template <>
struct vyn::proto::Codec<vyn::store::SubnetStore> {
    using R = vyn::store::SubnetStore;
    static constexpr auto fields = std::tuple{
        field("subnets", &R::subnets, always, default_empty),
    };
};

namespace vyn::store {

namespace {

// Serves both the file format and subnet_store_read_checked, so an update and a plain read judge a
// file by the same rules.
std::expected<SubnetStore, std::string> parse_subnets(std::string_view text) {
    auto doc = parse_stored_json(text);
    if (!doc) return std::unexpected(doc.error().text());
    auto store = proto::decode_record<SubnetStore>(*doc);
    if (!store) return std::unexpected(store.error().text());
    return std::move(*store);
}

std::expected<std::string, std::string> render_subnets(const SubnetStore& store) {
    // dump throws if a string, such as a subnet name, is not valid UTF-8. Caught here, it becomes
    // an error result instead of leaving the save as an exception.
    try {
        return proto::encode_record(store).dump(2);
    } catch (const proto::Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Seeds and admin seeds: flushed to disk before a save reports success.
constexpr WholeFileFormat<SubnetStore> subnet_format{
    .parse = parse_subnets, .render = render_subnets, .missing = nullptr, .durable = true};

SubnetStoreError subnet_io_error(std::string text) {
    return SubnetStoreError{SubnetStoreError::Kind::Io, std::move(text)};
}

}  // namespace

std::string SubnetStoreError::text() const {
    // There is no default case, so a compiler can warn when a new kind lacks a text. Io leaves the
    // switch for the return below, which also gives the function a result on every path.
    switch (kind) {
        case Kind::AlreadyExists:
            return "subnet already exists: " + detail;
        case Kind::NotFound:
            return "subnet not found: " + detail;
        case Kind::ReservedName:
            return "subnet name may not contain ':' (reserved): " + detail;
        case Kind::EpochExhausted:
            return "subnet epoch is at its largest value; cannot rotate: " + detail;
        case Kind::Io:
            break;
    }
    return "subnet store io: " + detail;
}

const WholeFileFormat<SubnetStore>& subnet_store_format() {
    return subnet_format;
}

// Keeps an unusable file apart from an empty store, which subnet_store_read does not. Use it where
// taking a damaged file for "no subnets" would matter.
std::expected<SubnetStore, WholeFileError> subnet_store_read_checked(const Path& file) {
    auto text = locked_detail::read_store_text(file);
    if (!text) return std::unexpected(text.error());
    // The result has two layers: a failed read is the error above, while a read that yields no
    // text counts as an empty store.
    if (!*text) return SubnetStore{};
    auto parsed = parse_subnets(**text);
    if (!parsed) return std::unexpected(WholeFileError{WholeFileError::Kind::Unparsable, file, parsed.error()});
    return std::move(*parsed);
}

SubnetStore subnet_store_read(const Path& file) {
    auto read = subnet_store_read_checked(file);
    if (read) return std::move(*read);
    // Callers get an empty store, so this note is the one sign that the file was there but could
    // not be used.
    note_unusable_once(file, fmt::format("SUBNET_STORE_UNUSABLE: {}", read.error().text()));
    return {};
}

SubnetStore subnet_store_load() {
    auto file = subnet_path();
    // A default path that cannot be found also gives an empty store, here without a note.
    if (!file) return {};
    return subnet_store_read(*file);
}

// Replaces the whole file with the given store. To change part of it, use subnet_store_update_at,
// which hands the change to locked_update instead of saving a copy read earlier.
std::expected<void, SubnetStoreError> subnet_store_write(const SubnetStore& store, const Path& file) {
    if (auto saved = locked_save(file, subnet_format, store); !saved)
        return std::unexpected(subnet_io_error(saved.error().text()));
    return {};
}

std::expected<void, SubnetStoreError> subnet_store_save(const SubnetStore& store) {
    auto file = subnet_path();
    if (!file) return std::unexpected(subnet_io_error(file.error().text()));
    return subnet_store_write(store, *file);
}

std::expected<void, SubnetStoreError> subnet_store_update_at(
    const Path& file, const std::function<bool(SubnetStore&)>& change) {
    if (auto updated = locked_update(file, subnet_format, change); !updated)
        return std::unexpected(subnet_io_error(updated.error().text()));
    return {};
}

std::expected<void, SubnetStoreError> subnet_store_update(const std::function<bool(SubnetStore&)>& change) {
    auto file = subnet_path();
    // The path error is reported as Io, and change is not called.
    if (!file) return std::unexpected(subnet_io_error(file.error().text()));
    return subnet_store_update_at(*file, change);
}

// A linear search that returns the first match, or null. The pointer leads into the vector, so
// adding or removing a subnet can leave it dangling.
const SubnetRecord* subnet_store_find(const SubnetStore& store, std::string_view name) {
    for (const auto& record : store.subnets)
        if (record.name == name) return &record;
    return nullptr;
}

// The mutable twin: edits through the pointer change the store in memory and reach the disk only
// when it is saved.
SubnetRecord* subnet_store_find(SubnetStore& store, std::string_view name) {
    for (auto& record : store.subnets)
        if (record.name == name) return &record;
    return nullptr;
}

// A view, not a copy: the store must outlive it, and adding or removing records makes it invalid.
std::span<const SubnetRecord> subnet_records_iter(const SubnetStore& store) {
    return store.subnets;
}

// Erases every record with this name and returns false if there was none. The records behind it
// move up, so pointers from subnet_store_find must be fetched again.
bool subnet_store_remove(SubnetStore& store, std::string_view name) {
    return std::erase_if(store.subnets, [&](const SubnetRecord& r) { return r.name == name; }) > 0;
}

}  // namespace vyn::store
