// Why a message queued for an endpoint that is not running will wait: the
// endpoint cannot start (its working folder is gone, its adapter cannot run,
// its last start ended at once). A send that queues says it before its
// outcome line, so its sender is not left waiting for a start that cannot come.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::cli {

// The warning line for the target, from its record and its adapter's files;
// none when it runs, has no adapter to start it with, or nothing stops a start.
std::optional<std::string> endpoint_start_blocker(const std::filesystem::path& adapters,
                                                  const std::filesystem::path& endpoint_root,
                                                  std::string_view target);

// The line that a message queued for an endpoint this node starts from an
// adapter waits for its next start: it is not running (stopped, or its session
// ended) and nothing stops a start. None when it runs or has no adapter.
std::optional<std::string> endpoint_waits_for_start(const std::filesystem::path& endpoint_root,
                                                    std::string_view target);

// The warning that an adapter's folder holds a manifest edited since it was
// registered: a start uses the registered copy until `vyn adapter add` again.
std::string adapter_copy_stale_line(std::string_view adapter, const std::filesystem::path& edited);

}  // namespace vyn::cli
