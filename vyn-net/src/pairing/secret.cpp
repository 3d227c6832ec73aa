/*
 * Wipes memory through sodium_memzero, which is not optimised away, and prints a secret as its
 * size alone.
 */
#include "vyn/net/pairing/secret.hpp"

#include <sodium.h>

#include <ostream>

namespace vyn::net {

void secret_wipe(void* data, std::size_t size) {
    if (size != 0) sodium_memzero(data, size);
}

std::ostream& secret_print(std::ostream& os, std::size_t size) {
    return os << "<secret: " << size << " bytes>";
}

}  // namespace vyn::net
