// Input-path registrations: a path named in a person's input, published for one
// audience for 24 hours from the input, owned by that input's receipt. The serve
// host calls it under the registry lock for an add_input_reference request and
// saves only when it returns an entry other than the one the path had.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vyn/store/serving/registry.hpp"

namespace vyn::store {

// The lifetime of an input-path entry and the window in which an input may register.
inline constexpr std::uint64_t input_path_ttl_ms = 86'400'000;

// The entry (new, or the live one the path already has), none when the path does
// not exist, or an error whose text is one of the codes: "INPUT_PATH_INVALID",
// "INPUT_PATH_SCOPE_CONFLICT", "INPUT_PATH_EXPIRED", "INPUT_PATH_METADATA: <error>",
// "INPUT_PATH_REGISTRATION: <error>", "INPUT_PATH_REGISTRATION_LOST". A call that
// does not return a new entry leaves the registry as it was.
IoResult<std::optional<ServedEntry>> register_input_path(ServingRegistry& registry, const Path& path,
                                                         std::string_view receipt_id,
                                                         std::string_view audience, std::uint64_t input_ms,
                                                         std::uint64_t now_ms);

}  // namespace vyn::store
