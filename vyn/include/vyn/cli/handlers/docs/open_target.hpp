// Opening a URL or a file with the desktop's default handler, as `vyn docs`
// does with the documentation.
#pragma once

#include <expected>
#include <string_view>
#include <system_error>

namespace vyn::cli {

// Starts `xdg-open <target>` (the target one argument, standard streams on
// /dev/null) detached, without waiting for it; the start error when it could
// not be started (none on PATH, for one).
std::expected<void, std::error_code> open_with_default_handler(std::string_view target);

}  // namespace vyn::cli
