#include "vyn/runtime/manifest/digest.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<Digest> {
    static constexpr std::string_view name = "Digest";
    static constexpr auto& keys = record_keys::digest;
    static constexpr auto fields = std::tuple{
        field("strategy", &Digest::strategy, form::word<DigestStrategy>,
              default_from(default_digest_strategy)),
        field("extractor", &Digest::extractor, form::text, required),
        field("source", &Digest::source, form::optional(form::text), default_empty),
        field("window_turns", &Digest::window_turns, form::optional(form::integer<std::uint64_t>("usize")),
              default_empty),
        field("arg_truncation", &Digest::arg_truncation,
              form::optional(form::integer<std::uint64_t>("usize")), default_empty),
        field("sprint_collapse", &Digest::sprint_collapse, form::optional(form::boolean), default_empty),
    };
};

Read<Digest> read_digest(const Value& v) {
    return read_record<Digest>(v);
}

}  // namespace vyn::runtime::manifest
