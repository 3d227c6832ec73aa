#include "vyn/net/update/upd_records.hpp"

#include <array>

#include "vyn/net/wire/ndjson_codec.hpp"

namespace vyn::proto {

namespace updrec = net::update;

template <>
struct Codec<updrec::Query> {
    static constexpr auto fields = std::tuple{
        field("upd_id", &updrec::Query::upd_id, always, required),
        field("current_version", &updrec::Query::current_version, always, required),
        field("channel", &updrec::Query::channel, always, required),
    };
};

template <>
struct Codec<updrec::Offer> {
    static constexpr auto fields = std::tuple{
        field("upd_id", &updrec::Offer::upd_id, always, required),
        field("metadata_json", &updrec::Offer::metadata_json, always, required),
        field("signature_hex", &updrec::Offer::signature_hex, always, required),
    };
};

template <>
struct Codec<updrec::UpToDate> {
    static constexpr auto fields = std::tuple{field("upd_id", &updrec::UpToDate::upd_id, always, required)};
};

template <>
struct Codec<updrec::Fetch> {
    static constexpr auto fields = std::tuple{field("upd_id", &updrec::Fetch::upd_id, always, required)};
};

template <>
struct Codec<updrec::FetchArtifact> {
    static constexpr auto fields = std::tuple{
        field("upd_id", &updrec::FetchArtifact::upd_id, always, required),
        field("platform", &updrec::FetchArtifact::platform, always, required),
    };
};

template <>
struct Codec<updrec::StatusQuery> {
    static constexpr auto fields =
        std::tuple{field("upd_id", &updrec::StatusQuery::upd_id, always, required)};
};

template <>
struct Codec<updrec::Status> {
    using R = updrec::Status;
    static constexpr bool null_reads_as_absent = true;
    static constexpr auto fields = std::tuple{
        field("upd_id", &R::upd_id, always, required),
        field("channel", &R::channel, omitted, default_none),
        field("staged_version", &R::staged_version, omitted, default_none),
        field("applied_version", &R::applied_version, omitted, default_none),
        field("last_outcome", &R::last_outcome, omitted, default_none),
    };
};

template <>
struct Codec<updrec::Chunk> {
    static constexpr auto fields = std::tuple{
        field("upd_id", &updrec::Chunk::upd_id, always, required),
        field("offset", &updrec::Chunk::offset, always, required),
        field("data_b64", &updrec::Chunk::data_b64, always, required),
    };
};

template <>
struct Codec<updrec::Done> {
    static constexpr auto fields = std::tuple{
        field("upd_id", &updrec::Done::upd_id, always, required),
        field("total", &updrec::Done::total, always, required),
    };
};

template <>
struct Codec<updrec::Err> {
    static constexpr auto fields = std::tuple{
        field("upd_id", &updrec::Err::upd_id, always, required),
        field("message", &updrec::Err::message, always, required),
    };
};

template <>
struct TaggedUnion<updrec::UpdRecord> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words = kind_words<updrec::UpdRecord>(
        kind<updrec::Query>("query"), kind<updrec::Offer>("offer"), kind<updrec::UpToDate>("up_to_date"),
        kind<updrec::Fetch>("fetch"), kind<updrec::FetchArtifact>("fetch_artifact"),
        kind<updrec::StatusQuery>("status_query"), kind<updrec::Status>("status"),
        kind<updrec::Chunk>("chunk"), kind<updrec::Done>("done"), kind<updrec::Err>("err"));
};

}  // namespace vyn::proto

VYN_NDJSON_RECORD(vyn::net::update::UpdRecord);
