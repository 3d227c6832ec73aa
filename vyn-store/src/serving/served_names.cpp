// Served-name allocation, links and the node label.
#include "vyn/store/serving/served_names.hpp"

#include <fmt/format.h>

#include "serving_internal.hpp"
#include "vyn/proto/lower_case.hpp"
#include "vyn/proto/decimal.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::store {

// Proposes a name without storing it; record_entry does that. With "report.pdf" owned by
// /a/report.pdf, the source /b/report.pdf gets "report~1.pdf" and counter 2, and a third gets
// "report~2.pdf" and counter 3. When /b/report.pdf comes back, it gets "report~1.pdf" again and
// the counter stays 3.
IoResult<ServedNameAllocation> allocate_served_name(const ServingRegistry& registry,
                                                    std::string_view base_name, std::string_view source_path,
                                                    ServedKind kind) {
    const std::string base(base_name);
    const std::string source_key = serving_detail::path_key(source_path);
    auto same_source = [&](const NameOwner& owner) {
        // The kind counts as well as the path: a path once served as a file and now as a directory
        // is another source and cannot take over the old name.
        return owner.kind == kind && serving_detail::path_key(owner.path) == source_key;
    };
    std::uint64_t counter = 1;
    if (auto it = registry.next_suffix.find(base); it != registry.next_suffix.end()) counter = it->second;

    auto owner = registry.name_owners.find(base);
    if (owner == registry.name_owners.end() || same_source(owner->second))
        return ServedNameAllocation{base, counter};

    // A source that comes back gets its old name again. Its suffixed names all
    // start with "<stem>~", one run of the byte-ordered history.
    auto [stem, ext] = split_served_name(base);
    const std::string prefix = std::string(stem) + "~";
    std::optional<std::pair<std::uint64_t, std::string_view>> oldest;
    for (auto it = registry.name_owners.lower_bound(prefix);
         it != registry.name_owners.end() && std::string_view(it->first).starts_with(prefix); ++it) {
        if (!same_source(it->second)) continue;
        auto [old_stem, old_ext] = split_served_name(it->first);
        // The run for "report~" also holds names such as "report~2.txt", which do not belong to
        // "report.pdf".
        if (old_ext != ext) continue;
        auto tilde = old_stem.find('~');
        if (tilde == std::string_view::npos || old_stem.substr(0, tilde) != stem) continue;
        auto digits = old_stem.substr(tilde + 1);
        if (digits.starts_with('0')) continue;  // report~01.pdf was never ours to hand out
        auto n = proto::decimal_u64(digits);
        // The lowest number is picked by value, because byte order puts "report~10.pdf" ahead of
        // "report~2.pdf". The view points at the map's key, which holds as long as the registry is
        // unchanged.
        if (n && (!oldest || *n < oldest->first)) oldest = std::pair{*n, std::string_view(it->first)};
    }
    if (oldest) return ServedNameAllocation{std::string(oldest->second), counter};

    for (std::uint64_t n = counter;; ++n) {
        std::uint64_t next = 0;
        // The stored counter must be greater than the suffix in use, as history_name_counted
        // demands. The largest number has no successor and so cannot be handed out.
        if (__builtin_add_overflow(n, 1, &next))
            return std::unexpected(
                IoError::with_text(serving_errc::other, "served-name suffix counter exhausted"));
        std::string candidate = fmt::format("{}~{}{}", stem, n, ext);
        // The history may hold a name the counter did not produce, such as a source that was
        // really called "report~1.pdf". The search then steps on to 2 and returns 3 as the
        // counter.
        if (!registry.name_owners.contains(candidate))
            return ServedNameAllocation{std::move(candidate), next};
    }
}

// The environment variable decides as soon as it is set. If it is blank or not UTF-8, the result
// is empty and the system's own name is not asked for.
std::optional<std::string> computer_name() {
    auto value = sys::env_var("COMPUTERNAME");
    if (!value) return sys::computer_name();
    if (!proto::is_valid_utf8(*value)) return std::nullopt;
    auto trimmed = proto::trim_unicode_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> node_label(std::optional<std::string_view> explicit_label) {
    if (explicit_label) {
        auto trimmed = proto::trim_unicode_white_space(*explicit_label);
        // A label of white space alone counts as not given, and the computer name is used instead.
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return computer_name();
}

// Appends to the given text and works on bytes, so a space becomes "%20" and "é" in UTF-8 becomes
// "%C3%A9". A slash is encoded too, so the text stays one path segment.
void percent_encode_into(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // Read as unsigned, since a byte from 0x80 up could be negative as a plain char and would
    // index outside the hex digits.
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    percent_encode_into(out, text);
    return out;
}

std::string served_base_url(std::string_view label, std::uint16_t port) {
    std::string url = fmt::format("http://localhost:{}/", port);
    percent_encode_into(url, proto::full_lower_case(label));
    return url;
}

std::string served_file_url(std::string_view label, std::uint16_t port, std::string_view served_name) {
    std::string url = served_base_url(label, port);
    url += "/f/";
    percent_encode_into(url, served_name);
    return url;
}

std::string served_entry_url(std::string_view label, std::uint16_t port, const ServedEntry& entry) {
    // An adapter root is addressed by its adapter and not by its served name, so an alias or a
    // suffix does not change this URL.
    if (entry.adapter) {
        std::string url = served_base_url(label, port);
        url += "/a/";
        percent_encode_into(url, *entry.adapter);
        url += '/';
        return url;
    }
    std::string url = served_file_url(label, port, entry.served_name);
    // With the final slash, relative links in a page resolve inside the directory; without it they
    // would resolve beside it.
    if (entry.kind == ServedKind::Dir) url += '/';
    return url;
}

std::optional<std::string> served_alias_url(std::string_view label, std::uint16_t port,
                                            const ServedEntry& entry) {
    // The flag holds no text of its own, so an aliased entry's served name is what goes into the
    // URL.
    if (!entry.short_alias) return std::nullopt;
    std::string url = served_base_url(label, port);
    url += '/';
    percent_encode_into(url, entry.served_name);
    url += '/';
    return url;
}

// Called before an adapter root is registered, so a bad alias is refused before anything is
// stored. serving_registry_validate applies the reserved-word rule again to the name finally
// allocated.
IoResult<void> check_web_short_path(std::string_view text) {
    if (is_safe_served_name(text) && !is_reserved_served_prefix(text)) return {};
    return std::unexpected(IoError::with_text(
        serving_errc::invalid_input, "adapter.web_short_path must be a safe, non-reserved served name"));
}

}  // namespace vyn::store
