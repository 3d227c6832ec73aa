#include "vyn/runtime/manifest/inject.hpp"

#include "record_decls.hpp"

namespace vyn::runtime::manifest {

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
