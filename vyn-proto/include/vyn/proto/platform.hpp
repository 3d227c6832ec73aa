#pragma once
// The platform this build serves, as release sets and the LAN bootstrap name it.

#include <string_view>

namespace vyn::proto {

// "x86_64-unknown-linux-gnu": the key under which an update set lists this
// build's executable, and the name of this build's platform wherever it is shown.
std::string_view platform_triple();

}  // namespace vyn::proto
