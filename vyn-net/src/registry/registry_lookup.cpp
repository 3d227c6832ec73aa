/*
 * Answers two questions from the files under a home directory: which node bears a label, and which
 * node hosts an endpoint. Both lookups walk the subnets in stored order and load each one's
 * registry afresh, so they hold no cache and see the files as they are at that moment.
 */
#include "vyn/net/registry/registry_lookup.hpp"

#include <algorithm>

#include "vyn/net/registry/registry_merge.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::net::registry {

namespace {

// A missing, oversized or malformed file yields an empty registry, so one bad subnet doesn't stop
// the walk through the others.
SubnetRegistry lookup_registry_file(const std::filesystem::path& dir, std::string_view subnet) {
    auto path = store::registry_subnet_file(dir, subnet);
    if (!path) return {};
    auto text = sys::read_file_bounded(*path, proto::limits::home_document_bytes);
    if (!text) return {};
    auto registry = subnet_registry_parse(*text);
    return registry ? std::move(*registry) : SubnetRegistry{};
}

// Folds A to Z only; other bytes must match exactly. The size check comes first because std::equal
// reads as many bytes of `b` as `a` has.
bool ascii_case_equal(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<std::string> registry_resolve_node_label(const std::filesystem::path& home,
                                                       std::string_view name) {
    const auto subnets = store::subnet_store_read(store::subnet_path_in(home));
    const auto roster = store::roster_store_load_at(store::roster_path_in(home));
    const auto dir = store::registry_dir_path_in(home);
    std::optional<std::string> folded;
    for (const auto& subnet : subnets.subnets) {
        const auto registry = lookup_registry_file(dir, subnet.name);
        for (const store::RosterEntry* member : store::roster_members_of_subnet(roster, subnet.name)) {
            auto it = registry.node_labels.find(member->pubkey_hex);
            // The registry's label replaces the roster's, which then no longer matches.
            const std::string& label = it != registry.node_labels.end() ? it->second.label : member->label;
            if (label == name) return member->pubkey_hex;
            // Remembered, not returned, since a later subnet may match exactly: for "alpha", an
            // early "Alpha" loses to a later "alpha".
            if (!folded && ascii_case_equal(label, name)) folded = member->pubkey_hex;
        }
    }
    return folded;
}

std::optional<std::string> registry_endpoint_node(const std::filesystem::path& home,
                                                  std::string_view endpoint_id) {
    const auto subnets = store::subnet_store_read(store::subnet_path_in(home));
    const auto dir = store::registry_dir_path_in(home);
    for (const auto& subnet : subnets.subnets) {
        const auto registry = lookup_registry_file(dir, subnet.name);
        const auto rows = registry_instances_of(registry, endpoint_id);
        // The first subnet with a row wins, even if later ones list the endpoint too.
        if (!rows.empty()) return rows.front().node;
    }
    return std::nullopt;
}

}  // namespace vyn::net::registry
