#include "vyn/net/sync/sync_records.hpp"

#include <array>

#include "vyn/net/wire/ndjson_codec.hpp"

namespace vyn::proto {

template <>
struct Codec<net::sync::Request> {
    using R = net::sync::Request;
    static constexpr auto fields = std::tuple{
        field("sync_id", &R::sync_id, always, required),
        field("refs", &R::refs, always, required),
        field("have_tips", &R::have_tips, always, required),
    };
};

template <>
struct Codec<net::sync::Deny> {
    using R = net::sync::Deny;
    static constexpr auto fields = std::tuple{
        field("sync_id", &R::sync_id, always, required),
        field("refs", &R::refs, always, required),
        field("message", &R::message, always, required),
    };
};

template <>
struct Codec<net::sync::Chunk> {
    using R = net::sync::Chunk;
    static constexpr auto fields = std::tuple{
        field("sync_id", &R::sync_id, always, required),
        field("offset", &R::offset, always, required),
        field("data_b64", &R::data_b64, always, required),
    };
};

template <>
struct Codec<net::sync::Done> {
    using R = net::sync::Done;
    static constexpr auto fields = std::tuple{
        field("sync_id", &R::sync_id, always, required),
        field("total", &R::total, always, required),
        field("refs", &R::refs, always, required),
    };
};

template <>
struct Codec<net::sync::Err> {
    using R = net::sync::Err;
    static constexpr auto fields = std::tuple{
        field("sync_id", &R::sync_id, always, required),
        field("message", &R::message, always, required),
    };
};

template <>
struct TaggedUnion<net::sync::SyncRecord> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words = kind_words<net::sync::SyncRecord>(
        kind<net::sync::Request>("request"), kind<net::sync::Deny>("deny"), kind<net::sync::Chunk>("chunk"),
        kind<net::sync::Done>("done"), kind<net::sync::Err>("err"));
};

}  // namespace vyn::proto

VYN_NDJSON_RECORD(vyn::net::sync::SyncRecord);
