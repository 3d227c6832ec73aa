#include "vyn/runtime/manifest/tunnel.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<Tunnel> {
    static constexpr std::string_view name = "Tunnel";
    static constexpr auto& keys = record_keys::tunnel;
    static constexpr auto fields = std::tuple{
        field("enable", &Tunnel::enable, form::boolean, default_empty),
        field("protocol", &Tunnel::protocol, form::optional(form::text), default_empty),
    };
};

Read<Tunnel> read_tunnel(const Value& v) {
    return read_record<Tunnel>(v);
}

}  // namespace vyn::runtime::manifest
