#pragma once
// The serve host's answers that the docs server and the web proxy need while
// the serve host itself is not part of this build: DocsStatus from the docs
// server's published port, and the scoped registration of a serve-for. The
// serve host replaces both; nothing else here serves requests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "vyn/daemon/seed_socket.hpp"
#include "vyn/daemon/serve_client.hpp"

namespace vyn::daemon {

// The seed socket's serve entry: DocsStatus answered, every other request
// refused with "SERVE_NOT_BUILT: ...".
ServeRequestEntry serve_interim_entry();

// AddScoped on the home's serving registry, under its lock: the path
// registered (or its entry found), then scoped to the audience and lifetime.
// The entry, or the refusal's text (SERVE_SCOPE_LOST when it vanished).
std::expected<store::ServedEntry, std::string> serve_add_scoped_interim(const std::filesystem::path& home,
                                                                        const serve_op::AddScoped& request,
                                                                        std::uint64_t now_ms);

}  // namespace vyn::daemon
