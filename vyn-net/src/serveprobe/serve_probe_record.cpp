#include "vyn/net/serveprobe/serve_probe_record.hpp"

#include <array>

#include "vyn/net/wire/ndjson_codec.hpp"
#include "vyn/store/attachment_store.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::proto {

template <>
struct Codec<net::serveprobe::ServeProbeRequest> {
    static constexpr auto fields =
        std::tuple{field("serve_probe", &net::serveprobe::ServeProbeRequest::serve_probe)};
};

template <>
struct Codec<net::serveprobe::ServeProbeReply> {
    static constexpr auto fields = std::tuple{field("serving", &net::serveprobe::ServeProbeReply::serving)};
};

template <>
struct TaggedUnion<net::serveprobe::ServeProbeRecord> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words = kind_words<net::serveprobe::ServeProbeRecord>(
        kind<net::serveprobe::ServeProbeRequest>("request"), kind<net::serveprobe::ServeProbeReply>("reply"));
};

template <>
struct TaggedUnion<net::serveprobe::ServeProbeReplyLine> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words =
        kind_words<net::serveprobe::ServeProbeReplyLine>(kind<net::serveprobe::ServeProbeReply>("reply"));
};

}  // namespace vyn::proto

VYN_NDJSON_RECORD(vyn::net::serveprobe::ServeProbeRecord);
VYN_NDJSON_RECORD(vyn::net::serveprobe::ServeProbeReplyLine);

namespace vyn::net::serveprobe {

bool serve_probe_serving(const store::SubnetStore& subnets, const store::AttachmentStore& attachment,
                         std::string_view subnet) {
    return store::subnet_store_find(subnets, subnet) != nullptr &&
           !store::attachment_is_detached(attachment, subnet);
}

ServeProbeReply serve_probe_reply(const store::SubnetStore& subnets, const store::AttachmentStore& attachment,
                                  const ServeProbeRequest& request) {
    return ServeProbeReply{serve_probe_serving(subnets, attachment, request.serve_probe)};
}

std::expected<bool, std::string> serve_probe_reading(
    const wire::ReplyWaitResult<ServeProbeReplyLine>& result) {
    using W = wire::ReplyWaitResult<ServeProbeReplyLine>::Kind;
    switch (result.kind) {
        case W::Reply:
            return std::get<0>(*result.reply).serving;
        case W::Ended:
            return false;
        case W::Silent:
            return std::unexpected(std::string(serve_probe_no_answer));
        case W::Failed:
            break;
    }
    return std::unexpected(result.error);
}

}  // namespace vyn::net::serveprobe
