// The installation's machine id: the stable per-installation identifier the
// system derives its machine identity from.
#pragma once

#include <optional>
#include <string>

namespace vyn::sys {

// The content of /etc/machine-id, else of /var/lib/dbus/machine-id, exactly as
// stored (not trimmed); nothing when neither can be read or both are empty.
std::optional<std::string> read_machine_id();

}  // namespace vyn::sys
