/*
 * Returns the first of two machine id files that holds more than whitespace, untrimmed, so callers
 * must expect a trailing newline.
 */
#include "vyn/sys/machine_id.hpp"

#include "vyn/sys/file.hpp"

namespace vyn::sys {

std::optional<std::string> read_machine_id() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        auto text = read_file(path);
        if (text && text->find_first_not_of(" \t\r\n") != std::string::npos) return std::move(*text);
    }
    return std::nullopt;
}

}  // namespace vyn::sys
