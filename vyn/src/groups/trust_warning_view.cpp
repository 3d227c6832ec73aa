// Field table of `trust-warning show`'s view record.
#include "vyn/cli/groups/trust_warning_view.hpp"

#include "vyn/cli/core/json_view_record.hpp"

namespace vyn::proto {

template <>
struct Codec<cli::TrustWarningJson> {
    using R = cli::TrustWarningJson;
    static constexpr auto fields = std::tuple{
        codec::field("owner", &R::owner),
        codec::field("overridden", &R::overridden, codec::always),
        codec::field("advisory", &R::advisory),
        codec::field("sample", &R::sample),
    };
};

}  // namespace vyn::proto

namespace vyn::cli {

VYN_CLI_JSON_VIEW(TrustWarningJson)

}  // namespace vyn::cli
