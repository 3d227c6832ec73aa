#pragma once
// `[inject]`: by which methods input reaches the agent while its endpoint is
// active (mid-turn) and while it is idle, and the methods a delivery uses.

#include <cstdint>
#include <optional>
#include <vector>

#include "vyn/runtime/manifest/enums.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct Inject {
    // Kept as written: in order, repeats included.
    std::vector<InjectMethod> activity;
    std::vector<InjectMethod> idle;

    friend bool operator==(const Inject&, const Inject&) = default;
};

// No key is required; in the array form each element is a whole list.
Read<Inject> read_inject(const Value& v);

// An endpoint is idle while its `.idle` marker exists, active otherwise; the
// caller looks.
enum class EndpointActivity : std::uint8_t { Active, Idle };

// The methods a delivery to an endpoint in this state uses: the state's list
// of `[inject]`, where an absent `[inject]` or an empty list stands for `hook`
// alone, so an adapter that declares nothing is served through its hook.
std::vector<InjectMethod> effective_inject_methods(const std::optional<Inject>& inject,
                                                   EndpointActivity state);

}  // namespace vyn::runtime::manifest
