#include "vyn/runtime/manifest/io.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<Io> {
    static constexpr std::string_view name = "Io";
    static constexpr auto& keys = record_keys::io;
    static constexpr auto fields = std::tuple{
        field("compliance", &Io::compliance, form::boolean, default_empty),
        field("shortform", &Io::shortform, form::optional(form::boolean), default_empty),
        field("now_signal", &Io::now_signal, form::optional(form::with(read_now_signal_spec)), default_empty),
    };
};

Read<Io> read_io(const Value& v) {
    return read_record<Io>(v);
}

}  // namespace vyn::runtime::manifest
