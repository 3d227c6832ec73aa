// Which served name a source gets, and the links entries are published under on
// the daemon's loopback web server: http://localhost:<port>/<label>/f/<name>.
// Used by the registrations, the serve listing, the send path's attachment
// references, and the web server's own links; also the node label that names
// this machine in links, and the check of an adapter's short web path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/serving/registry.hpp"

namespace vyn::store {

struct ServedNameAllocation {
    std::string served_name;
    std::uint64_t counter = 1;  // to store back under the base name in next_suffix
    bool operator==(const ServedNameAllocation&) const = default;
};

// The base name itself while it is free or this source's (same path and kind);
// else this source's old suffixed name with the smallest number; else the first
// free stem~N.ext from the base name's counter. Reads the registry only. Fails
// (kind other) with "served-name suffix counter exhausted".
IoResult<ServedNameAllocation> allocate_served_name(const ServingRegistry& registry,
                                                    std::string_view base_name, std::string_view source_path,
                                                    ServedKind kind);

// COMPUTERNAME trimmed when set (blank or not UTF-8: none), else the host name.
std::optional<std::string> computer_name();
// The explicit label trimmed when not blank, else computer_name(). Without a
// label no link can be built; callers say so themselves.
std::optional<std::string> node_label(std::optional<std::string_view> explicit_label = std::nullopt);

// Byte by byte: ASCII letters, digits and "-._~" stay, the rest is %XX (upper case).
std::string percent_encode(std::string_view text);
void percent_encode_into(std::string& out, std::string_view text);

// "http://localhost:<port>/<label, fully lower-cased, percent-encoded>".
std::string served_base_url(std::string_view label, std::uint16_t port);
// The base URL + "/f/" + the encoded name.
std::string served_file_url(std::string_view label, std::uint16_t port, std::string_view served_name);
// Its served name's link ("/" appended for a directory), or "/a/<adapter>/" for an adapter's root.
std::string served_entry_url(std::string_view label, std::uint16_t port, const ServedEntry& entry);
// "/<served name>/" under the base URL when the entry is a short alias.
std::optional<std::string> served_alias_url(std::string_view label, std::uint16_t port,
                                            const ServedEntry& entry);

// A safe, non-reserved served name, else invalid input
// "adapter.web_short_path must be a safe, non-reserved served name".
IoResult<void> check_web_short_path(std::string_view text);

}  // namespace vyn::store
