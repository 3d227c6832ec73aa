#include "vyn/runtime/manifest/inject.hpp"

#include "vyn/runtime/manifest/reader.hpp"
#include "vyn/runtime/manifest/record_keys.hpp"

namespace vyn::runtime::manifest {

template <>
struct RecordDecl<Inject> {
    static constexpr std::string_view name = "Inject";
    static constexpr auto& keys = record_keys::inject;
    static constexpr auto fields = std::tuple{
        field("activity", &Inject::activity, form::list(form::word<InjectMethod>), default_empty),
        field("idle", &Inject::idle, form::list(form::word<InjectMethod>), default_empty),
    };
};

Read<Inject> read_inject(const Value& v) {
    return read_record<Inject>(v);
}

std::vector<InjectMethod> effective_inject_methods(const std::optional<Inject>& inject,
                                                   EndpointActivity state) {
    if (inject) {
        const auto& declared = state == EndpointActivity::Idle ? inject->idle : inject->activity;
        if (!declared.empty()) return declared;
    }
    return {InjectMethod::Hook};
}

}  // namespace vyn::runtime::manifest
