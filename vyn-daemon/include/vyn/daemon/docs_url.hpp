#pragma once
// The docs URL of the running daemon: its docs server's bound port (from the
// serve host's DocsStatus) with this machine's name. For the command line's
// `vyn docs` and the update reports, which show it only when a daemon can say.

#include <optional>
#include <string>

namespace vyn::daemon {

// None when no daemon answers, it has no docs server, or this machine has no name.
std::optional<std::string> docs_url_from_daemon();

}  // namespace vyn::daemon
