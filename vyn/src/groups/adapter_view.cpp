// Field tables of the adapter commands' view records.
#include "vyn/cli/groups/adapter_view.hpp"

#include "vyn/cli/core/json_view_record.hpp"
#include "vyn/runtime/registry/record.hpp"

namespace vyn::proto {

template <>
struct Codec<cli::AdapterJson> {
    using R = cli::AdapterJson;
    static constexpr auto fields = std::tuple{
        codec::field("name", &R::name),
        codec::field("kind", &R::kind),
        codec::field("mode", &R::mode),
        codec::field("version", &R::version, codec::always),
        codec::field("source_dir", &R::source_dir),
        codec::field("active", &R::active, codec::always),
    };
};

template <>
struct Codec<cli::AdapterListJson> {
    using R = cli::AdapterListJson;
    static constexpr auto fields = std::tuple{
        codec::field("adapters", &R::adapters, codec::always),
    };
};

template <>
struct Codec<cli::AdapterVersionJson> {
    using R = cli::AdapterVersionJson;
    static constexpr auto fields = std::tuple{
        codec::field("adapter", &R::adapter),
        codec::field("version", &R::version),
    };
};

template <>
struct Codec<cli::AdapterHintJson> {
    using R = cli::AdapterHintJson;
    static constexpr auto fields = std::tuple{
        codec::field("keywords", &R::keywords, codec::always),
        codec::field("text", &R::text),
        codec::field("regex", &R::regex, codec::always),
    };
};

template <>
struct Codec<cli::AdapterHintsJson> {
    using R = cli::AdapterHintsJson;
    static constexpr auto fields = std::tuple{
        codec::field("adapter", &R::adapter),
        codec::field("hints", &R::hints, codec::always),
    };
};

template <>
struct Codec<cli::AdapterServiceListJson> {
    using R = cli::AdapterServiceListJson;
    static constexpr auto fields = std::tuple{
        codec::field("services", &R::services, codec::always),
    };
};

}  // namespace vyn::proto

namespace vyn::cli {

AdapterJson adapter_json(const runtime::registry::AdapterRecord& record, std::optional<std::string> version) {
    using Kinds = runtime::manifest::EnumDecl<runtime::manifest::AdapterKind>;
    AdapterJson row;
    row.name = record.name;
    row.kind = std::string(Kinds::words[static_cast<std::size_t>(record.kind)]);
    row.mode = std::string(runtime::registry::record_mode_word(record.mode));
    row.version = std::move(version);
    row.source_dir = path_display_text(record.source_dir);
    row.active = record.active;
    return row;
}

VYN_CLI_JSON_DOCUMENT(AdapterJson)
VYN_CLI_JSON_DOCUMENT(AdapterHintJson)
VYN_CLI_JSON_VIEW(AdapterListJson)
VYN_CLI_JSON_VIEW(AdapterVersionJson)
VYN_CLI_JSON_VIEW(AdapterHintsJson)
VYN_CLI_JSON_VIEW(AdapterServiceListJson)

}  // namespace vyn::cli
