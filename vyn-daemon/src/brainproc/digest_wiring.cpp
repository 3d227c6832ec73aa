#include "vyn/daemon/brainproc/digest_wiring.hpp"

#include <thread>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/hubs/digesthub/digest_hub.hpp"
#include "vyn/hubs/digesthub/digest_link_answer.hpp"
#include "vyn/live/live/history_fetch.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::daemon {

live::digest::DigestFill digest_fill_default() {
    return [](const live::digest::DigestFillArgs& args) -> std::expected<std::vector<std::string>, std::string> {
        auto lines = live::digest_fill(args.digest, args.history, args.vars, args.limit, args.adapter_dir);
        if (!lines) return std::unexpected(lines.error().text());
        return std::move(*lines);
    };
}

brain::ServiceStarter digest_hub_starter(const std::filesystem::path& home) {
    return {"digest-hub", [home](std::shared_ptr<std::atomic<bool>>, brain::StartReason) {
                live::digest::DigestSources sources;
                sources.home = home;
                sources.fill = digest_fill_default();
                auto hub = hubs::digesthub::digest_hub_new(
                    [sources](std::string_view id, const live::digest::DigestOverride& over) {
                        return live::digest::build_endpoint_digest(id, over, sources);
                    });
                // The hub lives as long as the brain; a listener that cannot
                // be made leaves this brain without one, silently, and digest
                // clients then fail when they connect.
                std::thread([home, hub] {
                    sys::set_thread_name("digest-hub");
                    (void)hubs::digesthub::digest_hub_serve(daemon_socket_name_in(home, DaemonSocket::Digest), hub);
                }).detach();
            }};
}

net::xnode::DigestLinkAnswerFn digest_link_answer_for_home(const std::filesystem::path& home) {
    const auto socket = daemon_socket_name_in(home, DaemonSocket::Digest);
    return [socket](std::string_view endpoint, std::optional<std::uint64_t> window) {
        return hubs::digesthub::digest_link_answer(socket, endpoint, window);
    };
}

}  // namespace vyn::daemon
