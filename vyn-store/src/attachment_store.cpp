/*
 * Keeps a set of detached names in a small JSON file under the identity directory. The parse and
 * render functions below are bundled into one format value, which the save, reset and update calls
 * hand to the shared locked-file helpers. Loading goes through read_document instead and turns
 * trouble into an empty store, while writing reports it as text. Variants without a path resolve
 * the home directory first and then call their `_at` counterpart.
 */
#include "vyn/store/attachment_store.hpp"

#include "vyn/store/document.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

// A missing `detached` key gives an empty store, but a key of the wrong type, or one entry that is
// not a string, fails the whole parse. Repeated names collapse in the set.
std::expected<AttachmentStore, std::string> parse_attachment(std::string_view text) {
    auto doc = parse_stored_json(text);
    if (!doc) return std::unexpected(doc.error().text());
    if (!doc->is_object()) return std::unexpected("not a JSON object");
    AttachmentStore store;
    auto it = doc->find("detached");
    if (it == doc->end()) return store;
    if (!it->is_array()) return std::unexpected("`detached` is not a list");
    for (const auto& name : *it) {
        if (!name.is_string()) return std::unexpected("`detached` holds something other than a name");
        store.detached.insert(name.get<std::string>());
    }
    return store;
}

std::expected<std::string, std::string> render_attachment(const AttachmentStore& store) {
    Json doc = Json::object();
    doc["detached"] = Json::array();
    for (const auto& name : store.detached)
        doc["detached"].push_back(name);
    // dump throws when a name is not valid UTF-8, so the exception is turned into an error here.
    try {
        return doc.dump(2);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

constexpr WholeFileFormat<AttachmentStore> attachment_format{
    .parse = parse_attachment, .render = render_attachment, .missing = nullptr, .durable = false};

}  // namespace

Path attachment_store_path_in(const Path& home) {
    return identity_dir_in(home) / "attachment.json";
}

AttachmentStore attachment_store_from_list(const std::vector<std::string>& names) {
    return AttachmentStore{std::set<std::string>(names.begin(), names.end())};
}

// Unreadable and malformed files both come back as an empty store, so a caller cannot tell them
// from nothing being detached.
AttachmentStore attachment_store_load_at(const Path& file) {
    auto text = store::read_document(file);
    if (!text) return {};
    return parse_attachment(*text).value_or(AttachmentStore{});
}

AttachmentStore attachment_store_load() {
    auto home = home_dir();
    if (!home) return {};
    return attachment_store_load_at(attachment_store_path_in(*home));
}

std::expected<void, std::string> attachment_store_save_at(const AttachmentStore& store, const Path& file) {
    return with_error_text(locked_save(file, attachment_format, store));
}

std::expected<void, std::string> attachment_store_save(const AttachmentStore& store) {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error().text());
    return attachment_store_save_at(store, attachment_store_path_in(*home));
}

std::expected<void, std::string> attachment_store_reset_at(const AttachmentStore& store, const Path& file) {
    return with_error_text(locked_replace(file, attachment_format, store));
}

std::expected<void, std::string> attachment_store_update_at(
    const Path& file, const std::function<void(AttachmentStore&)>& change) {
    return with_error_text(locked_update(file, attachment_format, change));
}

bool attachment_is_detached(const AttachmentStore& store, std::string_view subnet) {
    return store.detached.contains(std::string(subnet));
}

// Returns whether the set changed: detaching a new name gives true, and doing it again gives
// false.
bool attachment_set_detached(AttachmentStore& store, std::string_view subnet, bool detached) {
    if (detached) return store.detached.insert(std::string(subnet)).second;
    return store.detached.erase(std::string(subnet)) > 0;
}

}  // namespace vyn::store
