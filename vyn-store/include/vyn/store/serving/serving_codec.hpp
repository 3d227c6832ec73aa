// The JSON forms of the serving registry's records: one table each, used for the
// registry file and wherever the records travel (serve replies carry ServedEntry,
// message bodies and pages carry AttachmentRef). Include it only where a record
// is written or read; the records themselves are in registry.hpp.
#pragma once

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/serving/registry.hpp"

template <>
struct vyn::proto::EnumWords<vyn::store::ServedKind> {
    using K = vyn::store::ServedKind;
    static constexpr std::array words{
        std::pair{K::File, std::string_view("file")},
        std::pair{K::Dir, std::string_view("dir")},
        std::pair{K::Attachment, std::string_view("attachment")},
    };
};

// All ten keys are written, null for an absent value; unknown keys are refused.
template <>
struct vyn::proto::Codec<vyn::store::ServedEntry> {
    using R = vyn::store::ServedEntry;
    static constexpr bool unknown_keys_refused = true;
    static constexpr auto fields = std::tuple{
        field("id", &R::id, always, required),
        field("kind", &R::kind, always, required),
        field("path", &R::path, always, required),
        field("served_name", &R::served_name, always, required),
        field("registered_at_ms", &R::registered_at_ms, always, required),
        field("ttl_ms", &R::ttl_ms, null_when_none, default_none),
        field("audience", &R::audience, null_when_none, default_none),
        field("origin", &R::origin, null_when_none, default_none),
        field("adapter", &R::adapter, null_when_none, default_none),
        field("short_alias", &R::short_alias, always, default_value(false)),
    };
};

template <>
struct vyn::proto::Codec<vyn::store::NameOwner> {
    using R = vyn::store::NameOwner;
    static constexpr bool unknown_keys_refused = true;
    static constexpr auto fields = std::tuple{
        field("path", &R::path, always, required),
        field("kind", &R::kind, always, required),
    };
};

template <>
struct vyn::proto::Codec<vyn::store::ServingRegistry> {
    using R = vyn::store::ServingRegistry;
    static constexpr bool unknown_keys_refused = true;
    static constexpr auto fields = std::tuple{
        field("schema_version", &R::schema_version, always, required),
        field("entries", &R::entries, always, required),
        field("next_suffix", &R::next_suffix, always, required),
        field("name_owners", &R::name_owners, always, required),
    };
};

// All three keys are required; unknown keys are ignored.
template <>
struct vyn::proto::Codec<vyn::store::AttachmentRef> {
    using R = vyn::store::AttachmentRef;
    static constexpr auto fields = std::tuple{
        field("name", &R::name, always, required),
        field("url", &R::url, always, required),
        field("bytes", &R::bytes, always, required),
    };
};
