// Records of the serving registry that travel outside it. For now the
// attachment reference a message carries for each file it attaches: the
// served name, its link and the snapshot's size.
#pragma once

#include <cstdint>
#include <string>

#include "vyn/proto/record_codec.hpp"

namespace vyn::store {

struct AttachmentRef {
    std::string name;
    std::string url;
    std::uint64_t bytes = 0;
    bool operator==(const AttachmentRef&) const = default;
};

}  // namespace vyn::store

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
