// Opening a URL or a file with the desktop's default handler, as `vyn docs`
// does with the documentation.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace vyn::cli {

// How long the launcher has to say how it went. A launcher hands the target
// to a running desktop and exits at once; one that fails (no method on a
// machine with no desktop) exits as soon; one still running by then is the
// program that opened it.
inline constexpr std::chrono::milliseconds launcher_answer_bound{5000};

// Runs `xdg-open <target>` (the target one argument, standard streams on
// /dev/null) in a session of its own and waits for it at most `bound`. Opened
// when it exits 0 or still runs at the bound; else why not: the start error
// (none on PATH, for one) or how it ended.
std::expected<void, std::string> open_with_default_handler(
    std::string_view target, std::chrono::milliseconds bound = launcher_answer_bound);

}  // namespace vyn::cli
