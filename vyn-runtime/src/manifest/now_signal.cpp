#include "vyn/runtime/manifest/now_signal.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<NowSignalSpec> {
    static constexpr std::string_view name = "NowSignalSpec";
    static constexpr auto& keys = record_keys::now_signal_spec;
    static constexpr auto fields = std::tuple{
        field("only", &NowSignalSpec::only, form::list(form::text), default_empty),
        field("without", &NowSignalSpec::without, form::list(form::text), default_empty),
        field("max_lines", &NowSignalSpec::max_lines, form::optional(form::integer<std::uint64_t>("usize")),
              default_empty),
    };
};

Read<NowSignalSpec> read_now_signal_spec(const Value& v) {
    return read_record<NowSignalSpec>(v);
}

}  // namespace vyn::runtime::manifest
