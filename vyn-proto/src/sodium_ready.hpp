#pragma once
// libsodium initialised once before its first use, for the units of this module that call it.

#include <sodium.h>

#include <stdexcept>

namespace vyn::proto::detail {

inline void ensure_sodium() {
    // sodium_init is itself thread-safe and idempotent; the static only saves the repeated call.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace vyn::proto::detail
