#include "vyn/runtime/manifest/service.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<Service> {
    static constexpr std::string_view name = "Service";
    static constexpr auto& keys = record_keys::service;
    static constexpr auto fields = std::tuple{
        field("command", &Service::command, form::text, required),
        field("start", &Service::start, form::word<ServiceStart>, required),
        field("stop_grace_ms", &Service::stop_grace_ms, form::integer<std::uint64_t>("u64"),
              default_from(default_stop_grace_ms)),
    };
};

Read<Service> read_service(const Value& v) {
    return read_record<Service>(v);
}

}  // namespace vyn::runtime::manifest
