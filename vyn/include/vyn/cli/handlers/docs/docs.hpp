// `vyn docs` (open the node's documentation in the browser) and `vyn docs
// url` (print its address for tools and agents), and the docs URL the update
// reports weave in.
#pragma once

#include <expected>
#include <string>

namespace vyn::cli {

// The configured form (true): the port the running daemon reports, or with no
// daemon the configured one; its error text otherwise. The daemon-only form
// (false): "DOCS_PORT_DISCOVERY_FAILED: no live docs URL available" without a
// daemon that reports a port.
std::expected<std::string, std::string> resolve_docs_url(bool configured);

// Prints the URL (url_only), or opens it with the desktop's handler; the exit code.
int docs_command(bool url_only);

}  // namespace vyn::cli
