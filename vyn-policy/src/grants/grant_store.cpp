/*
 * Keeps the list of standing grants and moves it between memory and a JSON file. The field tables
 * drive both decoding and encoding, and saving and updating share one file format built on the
 * parse and render functions here. Lookups, additions and revocations work on a store in memory
 * and compare whole rows, while the save and update functions carry changes to disk. Loading turns
 * failures into an empty store, whereas writing reports them.
 */
#include "vyn/policy/grants/grant_store.hpp"

#include <algorithm>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

// The names here are the keys in the stored file, so renaming one changes the format for existing
// files. A row without a qualifier key reads as having none.
template <>
struct vyn::proto::Codec<vyn::policy::grants::GrantRow> {
    using R = vyn::policy::grants::GrantRow;
    static constexpr auto fields = std::tuple{
        field("capability", &R::capability, always, required),
        field("agent", &R::agent, always, required),
        field("node", &R::node, always, required),
        field("qualifier", &R::qualifier, omitted, default_none),
    };
};

template <>
struct vyn::proto::Codec<vyn::policy::grants::GrantStore> {
    using R = vyn::policy::grants::GrantStore;
    static constexpr auto fields = std::tuple{
        field("rows", &R::rows, always, default_empty),
    };
};

namespace vyn::policy::grants {

namespace {

constexpr store::WholeFileFormat<GrantStore> grants_format{
    .parse = grant_store_parse, .render = grant_store_render, .missing = nullptr, .durable = false};

// All four parts must be equal; there are no wildcards. Two absent qualifiers are equal, but an
// absent one does not match a present one: a row without a qualifier does not cover a request with
// qualifier "x".
bool row_equals(const GrantRow& row, std::string_view capability, std::string_view agent, std::string_view node,
                const std::optional<std::string>& qualifier) {
    return row.capability == capability && row.agent == agent && row.node == node && row.qualifier == qualifier;
}

}  // namespace

// Fails in two stages, first on the JSON itself and then on the shape of the record; both come
// back as plain text.
std::expected<GrantStore, std::string> grant_store_parse(std::string_view text) {
    auto doc = store::parse_stored_json(text);
    if (!doc) return std::unexpected(doc.error().text());
    auto parsed = proto::decode_record<GrantStore>(*doc);
    if (!parsed) return std::unexpected(parsed.error().text());
    return std::move(*parsed);
}

std::expected<std::string, std::string> grant_store_render(const GrantStore& store) {
    // dump throws when a string is not valid UTF-8, so the exception is turned into the error
    // value here.
    try {
        return proto::encode_record(store).dump(2);
    } catch (const proto::Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A file that cannot be read or parsed gives an empty store, which allows nothing:
// capability_verdict then answers Ask rather than Granted. The cause is not reported, so a caller
// that needs it should use grant_store_parse.
GrantStore grant_store_load_at(const store::Path& path) {
    auto text = store::read_document(path);
    if (!text) return {};
    auto parsed = grant_store_parse(*text);
    if (!parsed) return {};
    return std::move(*parsed);
}

GrantStore grant_store_load() {
    auto path = store::grants_path();
    if (!path) return {};
    return grant_store_load_at(*path);
}

std::expected<void, std::string> grant_store_save_at(const GrantStore& store, const store::Path& path) {
    return store::with_error_text(store::locked_save(path, grants_format, store));
}

std::expected<void, std::string> grant_store_save(const GrantStore& store) {
    auto path = store::grants_path();
    if (!path) return std::unexpected(path.error().text());
    return grant_store_save_at(store, *path);
}

// The change function edits the store it is handed, so the caller does no load of its own.
// grant_store_save_at, by contrast, writes the rows the caller already holds.
std::expected<void, std::string> grant_store_update_at(const store::Path& path,
                                                       const std::function<bool(GrantStore&)>& change) {
    return store::with_error_text(store::locked_update(path, grants_format, change));
}

// When the default path cannot be determined, the error is returned and change is not called.
std::expected<void, std::string> grant_store_update(const std::function<bool(GrantStore&)>& change) {
    auto path = store::grants_path();
    if (!path) return std::unexpected(path.error().text());
    return grant_store_update_at(*path, change);
}

// Adding the same grant twice leaves one row, so repeated Always answers do not grow the file.
void grant_store_add(GrantStore& store, std::string_view capability, std::string_view agent,
                     std::string_view node, const std::optional<std::string>& qualifier) {
    if (grant_store_allows(store, capability, agent, node, qualifier)) return;
    store.rows.push_back(GrantRow{std::string(capability), std::string(agent), std::string(node), qualifier});
}

// Removes all equal rows, so a duplicate already in the file cannot keep the grant alive. False
// means that nothing matched and the store is unchanged.
bool grant_store_revoke(GrantStore& store, std::string_view capability, std::string_view agent,
                        std::string_view node, const std::optional<std::string>& qualifier) {
    const auto removed = std::erase_if(
        store.rows, [&](const GrantRow& row) { return row_equals(row, capability, agent, node, qualifier); });
    return removed > 0;
}

bool grant_store_allows(const GrantStore& store, std::string_view capability, std::string_view agent,
                        std::string_view node, const std::optional<std::string>& qualifier) {
    return std::ranges::any_of(
        store.rows, [&](const GrantRow& row) { return row_equals(row, capability, agent, node, qualifier); });
}

// The reference points into the given store and must not outlive it; adding or revoking
// invalidates iterators taken from it.
const std::vector<GrantRow>& grant_rows(const GrantStore& store) {
    return store.rows;
}

}  // namespace vyn::policy::grants
