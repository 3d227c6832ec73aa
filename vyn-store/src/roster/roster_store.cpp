/*
 * Keeps the roster of subnet members and removals as one JSON document, and answers questions
 * about it. Loading turns a failure into an empty roster, while saving and updating hand errors
 * back. Lookups, merges and tombstone changes work on a RosterStore in memory that the caller
 * owns, so a change lasts once the store is saved or the change runs inside an update. Subnet and
 * key together identify an entry. A tombstone overrides the entry for its pair without deleting
 * it, so membership depends on both lists.
 */
#include "vyn/store/roster/roster_store.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/attachment_store.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

template <>
struct vyn::proto::Codec<vyn::store::RosterEntry> {
    using R = vyn::store::RosterEntry;
    // The order counts: an entry stored as an array is matched to these names by position, so
    // moving or inserting a field changes what existing arrays mean.
    static constexpr auto fields = std::tuple{
        field("pubkey_hex", &R::pubkey_hex),
        field("subnet", &R::subnet),
        field("label", &R::label),
        field("machine_id", &R::machine_id),
        field("address", &R::address, omitted, default_none),
        field("last_seen", &R::last_seen),
        field("lease_epoch", &R::lease_epoch),
    };
};

template <>
struct vyn::proto::Codec<vyn::store::Tombstone> {
    using R = vyn::store::Tombstone;
    static constexpr auto fields = std::tuple{
        field("pubkey_hex", &R::pubkey_hex),
        field("subnet", &R::subnet),
        field("stamp", &R::stamp),
    };
};

template <>
struct vyn::proto::Codec<vyn::store::RosterStore> {
    using R = vyn::store::RosterStore;
    // Both lists default to empty, so a document of {} decodes to an empty roster.
    static constexpr auto fields = std::tuple{
        field("members", &R::members, always, default_empty),
        field("tombstones", &R::tombstones, always, default_empty),
    };
};

namespace vyn::store {

namespace {

// The elements of a list that are given as arrays of their values, as the
// objects they stand for; `min_values` of them must be there.
template <class R>
std::expected<void, std::string> objects_from_arrays(Json& doc, std::string_view list,
                                                     std::size_t min_values) {
    // A list that is absent or not an array is no error at this step; it is left for decode_record
    // to judge.
    auto it = doc.find(list);
    if (it == doc.end() || !it->is_array()) return {};
    static const auto names = record_field_names<R>();
    for (std::size_t i = 0; i < it->size(); ++i) {
        Json& element = (*it)[i];
        // Elements that are not arrays stay as they are, so one list may mix objects and arrays.
        if (!element.is_array()) continue;
        auto object = array_as_record(element, names, min_values);
        // With seven names and a minimum of seven, a first member of six values fails as
        // "members[0]: an array needs 7 to 7 values, not 6". Even the optional address needs its
        // place in an array.
        if (!object)
            return std::unexpected(fmt::format("{}[{}]: an array needs {} to {} values, not {}", list, i,
                                               min_values, names.size(), element.size()));
        element = std::move(*object);
    }
    return {};
}

// A file that holds nothing at all (no byte, blank space, or the NUL bytes a
// crash can leave in a file whose data never reached the disk) loses nothing
// when it is replaced, unlike one whose text merely does not read.
bool roster_holds_nothing(std::string_view text) {
    // An empty text passes too, since all_of is true for an empty range.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The parser behind saves and updates. A blank file starts from an empty roster, but damaged text
// comes back as an error, so it is not mistaken for an empty roster.
std::expected<RosterStore, std::string> parse_roster_for_update(std::string_view text) {
    if (roster_holds_nothing(text)) return RosterStore{};
    return roster_store_parse(text);
}

std::expected<std::string, std::string> render(const RosterStore& store) {
    try {
        // Encoding and dumping report failure by throwing; the catch turns that into the error
        // value a WholeFileFormat renderer returns.
        return proto::encode_record(store).dump(2);
    } catch (const proto::Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Members and tombstones hold seeds' worth of trust decisions: flushed to disk
// before a save reports success.
constexpr WholeFileFormat<RosterStore> roster_format{
    .parse = parse_roster_for_update, .render = render, .missing = nullptr, .durable = true};

RosterStoreError roster_io_error(std::string text) {
    return RosterStoreError{RosterStoreError::Kind::Io, std::move(text)};
}

// One text per (subnet, key) pair: the subnet's length keeps any two pairs apart.
std::string pair_key(std::string_view subnet, std::string_view pubkey_hex) {
    // Subnet "ab" with key "c1" gives "2:abc1", and subnet "a" with key "bc1" gives "1:abc1".
    // Without the length both would be "abc1" and share one slot in the merge index.
    std::string key = std::to_string(subnet.size());
    key += ':';
    key += subnet;
    key += pubkey_hex;
    return key;
}

}  // namespace

std::string RosterStoreError::text() const {
    return "roster store io: " + detail;
}

// An empty result means rendering failed; an empty roster still renders as a JSON object.
std::string roster_store_text(const RosterStore& store) {
    return render(store).value_or(std::string());
}

// The root must be an object, though the elements of its lists may be arrays. Those arrays are
// rewritten in the parsed document first, because decode_record then reads each element by field
// name. One bad element fails the whole parse.
std::expected<RosterStore, std::string> roster_store_parse(std::string_view text) {
    auto doc = parse_stored_json(text);
    if (!doc) return std::unexpected(doc.error().text());
    if (!doc->is_object()) return std::unexpected(std::string("expected an object"));
    if (auto made = objects_from_arrays<RosterEntry>(*doc, "members", 7); !made)
        return std::unexpected(made.error());
    if (auto made = objects_from_arrays<Tombstone>(*doc, "tombstones", 3); !made)
        return std::unexpected(made.error());
    auto store = proto::decode_record<RosterStore>(*doc);
    if (!store) return std::unexpected(store.error().text());
    return std::move(*store);
}

// A missing, unreadable or malformed file gives an empty roster, and the caller cannot tell which
// it was. A change that depends on what is stored belongs in roster_store_update_at, whose parser
// reports malformed text instead.
RosterStore roster_store_load_at(const Path& file) {
    auto text = store::read_document(file);
    if (!text) return {};
    return roster_store_parse(*text).value_or(RosterStore{});
}

RosterStore roster_store_load() {
    auto file = roster_path();
    if (!file) return {};
    return roster_store_load_at(*file);
}

// Writes the given store whole; nothing here merges it with entries the file gained since the
// store was loaded.
std::expected<void, RosterStoreError> roster_store_save_at(const RosterStore& store, const Path& file) {
    if (auto saved = locked_save(file, roster_format, store); !saved)
        return std::unexpected(roster_io_error(saved.error().text()));
    return {};
}

std::expected<void, RosterStoreError> roster_store_save(const RosterStore& store) {
    auto file = roster_path();
    if (!file) return std::unexpected(roster_io_error(file.error().text()));
    return roster_store_save_at(store, *file);
}

// The callback edits the roster parsed from the file, under the same format as a save. Use this
// for a read, change and write that must not lose another writer's entries.
std::expected<void, RosterStoreError> roster_store_update_at(
    const Path& file, const std::function<bool(RosterStore&)>& change) {
    if (auto updated = locked_update(file, roster_format, change); !updated)
        return std::unexpected(roster_io_error(updated.error().text()));
    return {};
}

std::expected<void, RosterStoreError> roster_store_update(const std::function<bool(RosterStore&)>& change) {
    auto file = roster_path();
    if (!file) return std::unexpected(roster_io_error(file.error().text()));
    return roster_store_update_at(*file, change);
}

IoResult<Path> attachment_json_path() {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return attachment_store_path_in(*home);
}

// The first match wins, and tombstones are not consulted. The pointer leads into store.members, so
// adding a member may invalidate it.
const RosterEntry* roster_find(const RosterStore& store, std::string_view subnet,
                               std::string_view pubkey_hex) {
    for (const auto& entry : store.members)
        if (entry.subnet == subnet && entry.pubkey_hex == pubkey_hex) return &entry;
    return nullptr;
}

bool roster_is_tombstoned(const RosterStore& store, std::string_view subnet, std::string_view pubkey_hex) {
    return std::any_of(store.tombstones.begin(), store.tombstones.end(),
                       [&](const Tombstone& t) { return t.subnet == subnet && t.pubkey_hex == pubkey_hex; });
}

// Adding or merging an entry does not lift its tombstone, so a removed key that is added again
// stays a non-member until roster_lift_tombstone runs.
bool roster_is_member(const RosterStore& store, std::string_view subnet, std::string_view pubkey_hex) {
    return roster_find(store, subnet, pubkey_hex) && !roster_is_tombstoned(store, subnet, pubkey_hex);
}

// Gathers the subnet's removed keys first, so each member costs one set lookup instead of a scan
// of the tombstones. The returned pointers lead into store.members and hold while that list is
// unchanged.
std::vector<const RosterEntry*> roster_members_of_subnet(const RosterStore& store, std::string_view subnet) {
    std::unordered_set<std::string_view> removed;
    for (const auto& t : store.tombstones)
        if (t.subnet == subnet) removed.insert(t.pubkey_hex);
    std::vector<const RosterEntry*> out;
    for (const auto& entry : store.members)
        if (entry.subnet == subnet && !removed.contains(entry.pubkey_hex)) out.push_back(&entry);
    return out;
}

// True if at least one subnet still has the key as a member. A key listed in subnets A and B with
// a tombstone in A is live through B.
bool roster_knows_live(const RosterStore& store, std::string_view pubkey_hex) {
    std::unordered_set<std::string_view> removed_from;
    for (const auto& t : store.tombstones)
        if (t.pubkey_hex == pubkey_hex) removed_from.insert(t.subnet);
    return std::any_of(store.members.begin(), store.members.end(), [&](const RosterEntry& e) {
        return e.pubkey_hex == pubkey_hex && !removed_from.contains(e.subnet);
    });
}

// Looks across all subnets and counts tombstoned entries too. Zero is returned for an unknown key
// as well as for one whose entries all hold epoch 0.
std::uint64_t roster_max_lease_epoch(const RosterStore& store, std::string_view pubkey_hex) {
    std::uint64_t max = 0;
    for (const auto& entry : store.members)
        if (entry.pubkey_hex == pubkey_hex) max = std::max(max, entry.lease_epoch);
    return max;
}

// Copies the tombstones along with the members, so whoever receives the slice also sees the
// removals. Later changes to either store do not reach the other.
RosterStore roster_subnet_slice(const RosterStore& store, std::string_view subnet) {
    RosterStore slice;
    for (const auto& entry : store.members)
        if (entry.subnet == subnet) slice.members.push_back(entry);
    for (const auto& t : store.tombstones)
        if (t.subnet == subnet) slice.tombstones.push_back(t);
    return slice;
}

// Overwrites the pair's entry whatever its lease epoch, so a lower epoch can replace a higher one;
// roster_merge_entry is the variant that compares them.
void roster_upsert(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                   std::string_view label, std::string_view machine_id, std::optional<RosterAddress> address,
                   std::string_view last_seen, std::uint64_t lease_epoch) {
    // The key comes before the subnet here, the reverse of the parameters; both are strings, so a
    // swap would still compile. The copies are made before the list changes, so the views may
    // point into the store itself.
    RosterEntry entry{
        std::string(pubkey_hex), std::string(subnet),    std::string(label), std::string(machine_id),
        std::move(address),      std::string(last_seen), lease_epoch};
    for (auto& existing : store.members) {
        if (existing.subnet == subnet && existing.pubkey_hex == pubkey_hex) {
            existing = std::move(entry);
            return;
        }
    }
    store.members.push_back(std::move(entry));
}

RosterMergeOutcome roster_merge_entry(RosterStore& store, RosterEntry entry) {
    for (auto& existing : store.members) {
        if (existing.subnet != entry.subnet || existing.pubkey_hex != entry.pubkey_hex) continue;
        // A tie keeps the stored entry: against epoch 4, an incoming 4 is Kept and a 5 is
        // Replaced. Merging the same entry twice therefore changes nothing the second time.
        if (entry.lease_epoch <= existing.lease_epoch) return RosterMergeOutcome::Kept;
        existing = std::move(entry);
        return RosterMergeOutcome::Replaced;
    }
    store.members.push_back(std::move(entry));
    return RosterMergeOutcome::Added;
}

// Applies the rule of roster_merge_entry to a batch, using an index instead of scanning the
// members for each entry. Outcomes follow the order of the input. The span must not point into
// store.members, since appending may move that storage.
std::vector<RosterMergeOutcome> roster_merge_entries(RosterStore& store,
                                                     std::span<const RosterEntry> entries) {
    // Each pair's first entry, as roster_find sees it.
    std::unordered_map<std::string, std::size_t> first;
    first.reserve(store.members.size() + entries.size());
    // try_emplace leaves an existing key alone, so later duplicates of a pair never displace its
    // first position.
    for (std::size_t i = 0; i < store.members.size(); ++i)
        first.try_emplace(pair_key(store.members[i].subnet, store.members[i].pubkey_hex), i);
    std::vector<RosterMergeOutcome> outcomes;
    outcomes.reserve(entries.size());
    for (const auto& entry : entries) {
        // For a new pair the size is the position that push_back fills next. With three members, a
        // new pair is recorded at 3; a repeat later in the batch with a higher epoch replaces
        // members[3] and reports Replaced.
        auto [it, added] = first.try_emplace(pair_key(entry.subnet, entry.pubkey_hex), store.members.size());
        if (added) {
            store.members.push_back(entry);
            outcomes.push_back(RosterMergeOutcome::Added);
        } else if (entry.lease_epoch > store.members[it->second].lease_epoch) {
            store.members[it->second] = entry;
            outcomes.push_back(RosterMergeOutcome::Replaced);
        } else {
            outcomes.push_back(RosterMergeOutcome::Kept);
        }
    }
    return outcomes;
}

// A pair that already has a tombstone keeps its first stamp. The member entry stays in the list
// and is hidden by the membership checks.
void roster_add_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex,
                          std::string_view stamp) {
    if (roster_is_tombstoned(store, subnet, pubkey_hex)) return;
    store.tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

// Removes every tombstone of the pair, duplicates included, and returns whether there was one. A
// member entry still in the list counts again at once.
bool roster_lift_tombstone(RosterStore& store, std::string_view subnet, std::string_view pubkey_hex) {
    return std::erase_if(store.tombstones, [&](const Tombstone& t) {
               return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
           }) > 0;
}

}  // namespace vyn::store
