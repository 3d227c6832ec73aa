// The node's subnets, "subnet.json" in the identity directory: reading the whole
// store and finding a subnet by name. Read by the home-subnet rules and the
// visibility resolver; the changing operations live with the seed rotation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/stamps.hpp"

namespace vyn::store {

// A posture heard from another member and not adopted yet.
struct DeclaredSeen {
    AccessMode mode = AccessMode::Open;
    std::uint64_t seen_ms = 0;
    bool operator==(const DeclaredSeen&) const = default;
};

struct SubnetRecord {
    std::string name;
    std::string seed_hex;
    std::uint64_t epoch = 0;
    std::optional<std::string> prev_seed_hex;
    std::optional<std::string> admin_seed_hex;
    std::optional<AccessMode> mode;
    std::optional<DeclaredSeen> declared_seen;
    std::optional<std::string> user;
    std::string created;
    bool hide_new_endpoints = false;
    bool operator==(const SubnetRecord&) const = default;
};

struct SubnetStore {
    std::vector<SubnetRecord> subnets;  // in the order they were added
    bool operator==(const SubnetStore&) const = default;
};

// The store of the home's "subnet.json"; empty when it is missing or unreadable.
SubnetStore subnet_store_load();
// The store in a given file; empty when it is missing, unreadable or breaks a rule
// (a key twice, a wrong type, a mode other than "open" or "closed").
SubnetStore subnet_store_read(const Path& file);
// The first record of exactly that name.
const SubnetRecord* subnet_store_find(const SubnetStore& store, std::string_view name);

}  // namespace vyn::store

template <>
struct vyn::proto::EnumWords<vyn::store::AccessMode> {
    static constexpr std::array words{std::pair{vyn::store::AccessMode::Open, std::string_view("open")},
                                      std::pair{vyn::store::AccessMode::Closed, std::string_view("closed")}};
};

template <>
struct vyn::proto::Codec<vyn::store::DeclaredSeen> {
    using R = vyn::store::DeclaredSeen;
    static constexpr auto fields = std::tuple{
        field("mode", &R::mode),
        field("seen_ms", &R::seen_ms, always, default_value(std::uint64_t{0})),
    };
};

template <>
struct vyn::proto::Codec<vyn::store::SubnetRecord> {
    using R = vyn::store::SubnetRecord;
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
