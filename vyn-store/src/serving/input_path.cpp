// Input-path registrations on a loaded serving registry.
#include "vyn/store/serving/input_path.hpp"

#include <algorithm>
#include <limits>

#include "vyn/proto/utf8.hpp"
#include "vyn/store/serving/registration.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

// Registration puts this in front of the receipt id to form an entry's origin, and
// is_input_path_entry_for tests for it. With another prefix here, entries already registered would
// no longer count as input paths, and their paths would end in a scope conflict.
constexpr std::string_view origin_prefix = "user-input:";

// The sum stops at the largest value instead of wrapping. For max - 5 plus 10 a wrapped sum would
// be 4, and an end time of 4 would make a live entry look long expired.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

IoError coded(std::errc kind, std::string_view code) {
    return IoError::with_text(kind, std::string(code));
}

// The same kind as the error, with the code in front of its text.
IoError prefixed(std::string_view code, const IoError& e) {
    return IoError{e.code, std::string(code) + e.text()};
}

// True just for an entry this registration could have made for this audience: the origin prefix,
// the exact audience text and the fixed time to live must all match. An adapter root or an
// attachment fails even when the rest agrees.
bool is_input_path_entry_for(const ServedEntry& e, std::string_view audience) {
    return e.origin && e.origin->starts_with(origin_prefix) && e.audience == audience &&
           e.ttl_ms == input_path_ttl_ms && !e.adapter && e.kind != ServedKind::Attachment;
}

}  // namespace

IoResult<std::optional<ServedEntry>> register_input_path(ServingRegistry& registry, const Path& path,
                                                         std::string_view receipt_id,
                                                         std::string_view audience, std::uint64_t input_ms,
                                                         std::uint64_t now_ms) {
    const std::string text = path.string();
    // The audience is trimmed for this test alone. It is stored and compared as given, so two
    // spellings that differ in outer spaces are two audiences.
    if (!is_absolute_normalized_path(text) || receipt_id.empty() ||
        proto::trim_unicode_white_space(audience).empty())
        return std::unexpected(coded(serving_errc::invalid_input, "INPUT_PATH_INVALID"));

    auto kind = sys::entry_kind(path, true);
    if (!kind) return std::unexpected(prefixed("INPUT_PATH_METADATA: ", IoError::system(kind.error())));
    // A missing path is an empty success and not an error, and the registry is untouched.
    if (*kind == sys::EntryKind::Missing) return std::optional<ServedEntry>();
    if (*kind != sys::EntryKind::File && *kind != sys::EntryKind::Directory)
        return std::unexpected(coded(serving_errc::invalid_input, "INPUT_PATH_INVALID"));

    const std::string origin = std::string(origin_prefix) + std::string(receipt_id);
    // An input time ahead of the clock counts as now, so an entry cannot live longer than one full
    // term from this call.
    const std::uint64_t t = std::min(input_ms, now_ms);
    const bool input_too_old = now_ms >= saturating_add(t, input_path_ttl_ms);

    // A stale entry of another receipt makes way for this one; it is put back if
    // this call ends without a new entry, so only a registration changes anything.
    std::optional<std::pair<std::size_t, ServedEntry>> displaced;
    auto& entries = registry.entries;
    // The paths are compared by components, so "/srv//a/" finds the entry of "/srv/a".
    auto existing = std::find_if(entries.begin(), entries.end(),
                                 [&](const ServedEntry& e) { return same_served_path(e.path, text); });
    if (existing != entries.end()) {
        // Tested before the expiry, so an entry of another kind or audience blocks the path even
        // when its own time is over.
        if (!is_input_path_entry_for(*existing, audience))
            return std::unexpected(coded(serving_errc::permission_denied, "INPUT_PATH_SCOPE_CONFLICT"));
        // A live entry is returned unchanged, even to a newer receipt or to an input that is
        // itself too old. Its start time and origin stay those of the first registration, so
        // repeated calls do not extend it.
        if (now_ms < saturating_add(existing->registered_at_ms, input_path_ttl_ms))
            return std::optional<ServedEntry>(*existing);
        // A receipt gets one term per path: the same origin cannot renew its expired entry, and an
        // old input cannot replace it.
        if (existing->origin == origin || input_too_old)
            return std::unexpected(coded(serving_errc::permission_denied, "INPUT_PATH_EXPIRED"));
        // The position is kept as an index because the erase below makes the iterator invalid.
        auto index = static_cast<std::size_t>(existing - entries.begin());
        displaced.emplace(index, std::move(*existing));
        entries.erase(existing);
    }
    auto restore = [&] {
        if (displaced)
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(displaced->first),
                           displaced->second);
    };
    // Reached with nothing displaced, since the test above has already returned for an old input
    // with a stale entry. That is why no restore is needed here.
    if (input_too_old) return std::unexpected(coded(serving_errc::permission_denied, "INPUT_PATH_EXPIRED"));

    // The entry starts at the time of the input and not of this call, so a late registration has
    // only the rest of the term left. Without a name, the last path component becomes the served
    // name.
    auto registered = register_served_source(registry, path, std::nullopt, origin, t);
    if (!registered) {
        restore();
        // The path can vanish between the kind check above and the one inside the registration;
        // that ends like a path missing from the start.
        if (registered.error().is(std::errc::no_such_file_or_directory)) return std::optional<ServedEntry>();
        return std::unexpected(prefixed("INPUT_PATH_REGISTRATION: ", registered.error()));
    }
    // Until this call the entry has no time to live and no audience. The last argument is empty,
    // which leaves the origin set by the registration in place.
    auto scoped =
        set_entry_scope(registry, registered->id, input_path_ttl_ms, std::string(audience), std::nullopt);
    if (!scoped) {
        restore();
        return std::unexpected(coded(serving_errc::other, "INPUT_PATH_REGISTRATION_LOST"));
    }
    return std::optional<ServedEntry>(std::move(*scoped));
}

}  // namespace vyn::store
