#include <array>

#include "vyn/update/release/release_verify.hpp"

namespace vyn::update {

namespace {

// Written by the build from its VYN_RELEASE_KEY_* settings: the primary, then
// the recovery key, each only when configured. The leading entry keeps the
// array non-empty and is never handed out.
constexpr BuiltinReleaseKey table[] = {
    {"", ""},
#include "builtin_release_keys.inc"
};

}  // namespace

std::span<const BuiltinReleaseKey> builtin_release_keys() {
    return std::span(table).subspan(1);
}

}  // namespace vyn::update
