#include "vyn/daemon/docs_url.hpp"

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/serve_client.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/web/docs/docs_server.hpp"

namespace vyn::daemon {

std::optional<std::string> docs_url_from_daemon() {
    auto seed = seed_socket_name();
    if (!seed) return std::nullopt;
    auto port = serve_docs_port_query(*seed);
    if (!port) return std::nullopt;
    auto name = store::computer_name();
    if (!name) return std::nullopt;
    return web::docs_url_for(*name, *port);
}

}  // namespace vyn::daemon
