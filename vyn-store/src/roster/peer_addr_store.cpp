/*
 * Stores the known address of each node id, and a set of ids under suspicion, in one JSON file.
 * Pure functions look up and change a store in memory; the functions ending in "_at" run such a
 * change through a locked update of the file. Plain reads turn a missing or broken file into an
 * empty store, while the update path passes a parse error on, so a damaged file is not taken for
 * an empty one. An address is recorded only under the id it carries itself, and recording it lifts
 * the suspicion.
 */
#include "vyn/store/roster/peer_addr_store.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {
namespace {

// The suspect set as a sorted array of strings; repeats collapse on reading.
struct StringSetForm {
    // std::set iterates in order, so equal sets give the same text.
    static void write(proto::Json& out, const std::set<std::string>& set) {
        out = proto::Json::array();
        for (const auto& s : set)
            out.push_back(s);
    }
    template <class J>
    static std::expected<std::set<std::string>, proto::RecordError> read(const J& in) {
        if (!in.is_array()) return std::unexpected(proto::RecordError::invalid("expected an array"));
        std::set<std::string> out;
        // The error carries the position of the bad element: ["a", "b", 5] is refused at "[2]",
        // and no partial set is returned.
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (!in[i].is_string())
                return std::unexpected(
                    proto::RecordError::invalid("expected a string").under("[" + std::to_string(i) + "]"));
            out.insert(in[i].template get<std::string>());
        }
        return out;
    }
};

}  // namespace
}  // namespace vyn::store

template <>
struct vyn::proto::Codec<vyn::store::PeerAddrStore> {
    using R = vyn::store::PeerAddrStore;
    // The order counts: an array form of the record is matched to these fields by position, and
    // addrs_maps relies on "addrs" being the first, "/0".
    static constexpr auto fields = std::tuple{
        field("addrs", &R::addrs, always, default_empty),
        field_as<vyn::store::StringSetForm>("suspect", &R::suspect, omitted, default_empty),
    };
};

namespace vyn::store {

namespace {

// "addrs" reads a node id given twice as its later value, in both top-level
// forms (an object, or the array of the two values).
constexpr std::array<std::string_view, 2> addrs_maps{"/addrs", "/0"};

bool holds_nothing(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// An update starts from an empty store when the file holds only white space or NUL bytes. Other
// text must parse, and its error is handed back instead of being replaced by an empty store.
std::expected<PeerAddrStore, std::string> parse_for_update(std::string_view text) {
    if (holds_nothing(text)) return PeerAddrStore{};
    return peer_addr_store_parse(text);
}

std::expected<std::string, std::string> render(const PeerAddrStore& store) {
    // Dumping throws on a string that is not valid UTF-8; here that becomes an ordinary error
    // value for the save.
    try {
        return proto::encode_record(store).dump(2);
    } catch (const proto::Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

constexpr WholeFileFormat<PeerAddrStore> peer_addr_format{
    .parse = parse_for_update, .render = render, .missing = nullptr, .durable = false};

IoResult<void> as_io(std::expected<void, WholeFileError> r) {
    if (!r) return std::unexpected(IoError::with_text(std::errc::io_error, r.error().text()));
    return {};
}

// Whole values compared with objects' members in any order.
bool same_value(const PeerAddress& a, const PeerAddress& b) {
    return nlohmann::json(a) == nlohmann::json(b);
}

}  // namespace

IoResult<Path> peer_addrs_json_path() {
    return peer_addrs_path();
}

// Gives an empty string when the store cannot be rendered. A rendered store is at least a JSON
// document, so empty text marks failure.
std::string peer_addr_store_text(const PeerAddrStore& store) {
    return render(store).value_or(std::string());
}

std::expected<PeerAddrStore, std::string> peer_addr_store_parse(std::string_view text) {
    auto doc = parse_stored_json(text, addrs_maps);
    if (!doc) return std::unexpected(doc.error().text());
    // Built on the first call and kept, as the names depend on the type alone.
    static const auto names = record_field_names<PeerAddrStore>();
    // The older-looking array form is brought to the object form first, so one decoder serves
    // both; more than two values are refused.
    auto object = array_as_record(*doc, names, 0);
    if (!object) return std::unexpected(std::string("an array needs at most two values"));
    auto store = proto::decode_record<PeerAddrStore>(*object);
    if (!store) return std::unexpected(store.error().text());
    return std::move(*store);
}

// For readers that can do without the addresses: the reason for a failure is dropped. Saving this
// result back would replace a broken file with an empty store, so changes go through
// peer_addr_store_update_at.
PeerAddrStore peer_addr_store_read(const Path& file) {
    auto text = store::read_document(file);
    if (!text) return {};
    return peer_addr_store_parse(*text).value_or(PeerAddrStore{});
}

PeerAddrStore peer_addr_store_load() {
    auto file = peer_addrs_json_path();
    if (!file) return {};
    return peer_addr_store_read(*file);
}

IoResult<void> peer_addr_store_save_at(const PeerAddrStore& store, const Path& file) {
    return as_io(locked_save(file, peer_addr_format, store));
}

IoResult<void> peer_addr_store_update_at(const Path& file,
                                         const std::function<bool(PeerAddrStore&)>& change) {
    return as_io(locked_update(file, peer_addr_format, change));
}

std::optional<std::string> peer_addr_json_id(const PeerAddress& address) {
    if (!address.is_object()) return std::nullopt;
    auto it = address.find("id");
    if (it == address.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The strict lookup: the node must not be suspect, and the stored address must carry the same id
// as its key, since a file read from disk is not checked for that on parsing. peer_addr_get
// returns the entry without either test.
std::optional<PeerAddress> peer_addrs_lookup(const PeerAddrStore& store, std::string_view node_id) {
    if (store.suspect.contains(std::string(node_id))) return std::nullopt;
    auto it = store.addrs.find(std::string(node_id));
    if (it == store.addrs.end() || peer_addr_json_id(it->second) != node_id) return std::nullopt;
    return it->second;
}

std::optional<PeerAddress> peer_addr_get(const PeerAddrStore& store, std::string_view node_id) {
    auto it = store.addrs.find(std::string(node_id));
    if (it == store.addrs.end()) return std::nullopt;
    return it->second;
}

bool peer_addr_is_suspect(const PeerAddrStore& store, std::string_view node_id) {
    return store.suspect.contains(std::string(node_id));
}

// Returns whether the store changed. Recording the address already held gives true if the node was
// suspect, because lifting that is a change, and false if it was not.
bool peer_addr_record(PeerAddrStore& store, std::string_view node_id, const PeerAddress& address) {
    const auto id = peer_addr_json_id(address);
    // An address without a string id compares unequal to any node id, so it is refused as well.
    // This comes before the suspicion is lifted, so a refused mapping leaves the store as it was.
    if (id != node_id) {
        (void)proto::emit_line(fmt::format(
            "PEERADDR_INVARIANT_REJECT:{}: refused a mapping whose address.id is {} (outer key must equal "
            "address.id)",
            node_id, id ? "Some(" + proto::string_debug_form(*id) + ")" : std::string("None")));
        return false;
    }
    const bool was_suspect = store.suspect.erase(std::string(node_id)) > 0;
    auto it = store.addrs.find(std::string(node_id));
    if (it != store.addrs.end() && same_value(it->second, address)) return was_suspect;
    store.addrs.insert_or_assign(std::string(node_id), address);
    return true;
}

// Only a node with an address can become suspect. False means no change: the node is unknown or
// was marked before.
bool peer_addr_mark_suspect(PeerAddrStore& store, std::string_view node_id) {
    if (!store.addrs.contains(std::string(node_id))) return false;
    return store.suspect.insert(std::string(node_id)).second;
}

// Both parts go together, so an address recorded later does not start out suspect. The result
// speaks of the address alone: it is false when only a suspect mark was removed.
bool peer_addr_forget(PeerAddrStore& store, std::string_view node_id) {
    store.suspect.erase(std::string(node_id));
    return store.addrs.erase(std::string(node_id)) > 0;
}

// The change runs on the store read for this update, not on a copy the caller loaded earlier. A
// refused mapping reaches the update only as false, the same answer as for an unchanged address.
IoResult<void> peer_addr_record_at(const Path& file, std::string_view node_id, const PeerAddress& address) {
    return peer_addr_store_update_at(
        file, [&](PeerAddrStore& store) { return peer_addr_record(store, node_id, address); });
}

IoResult<void> peer_addr_mark_suspect_at(const Path& file, std::string_view node_id) {
    return peer_addr_store_update_at(
        file, [&](PeerAddrStore& store) { return peer_addr_mark_suspect(store, node_id); });
}

}  // namespace vyn::store
