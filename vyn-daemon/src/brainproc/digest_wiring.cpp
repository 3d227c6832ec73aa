#include "vyn/daemon/brainproc/digest_wiring.hpp"

#include <mutex>
#include <thread>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/hubs/digesthub/digest_hub.hpp"
#include "vyn/hubs/digesthub/digest_link_answer.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::daemon {

live::digest::DigestFill digest_fill_not_built() {
    return [](const live::digest::DigestFillArgs&) -> std::expected<std::vector<std::string>, std::string> {
        static constexpr std::string_view text =
            "NOT_BUILT: the digest fill (running an adapter's extractor) is not part of this build yet; digests of "
            "adapters with [digest] hold only their context notes";
        static std::once_flag said;
        std::call_once(said, [] { (void)proto::emit_line(text); });
        return std::unexpected(std::string(text));
    };
}

brain::ServiceStarter digest_hub_starter(const std::filesystem::path& home) {
    return {"digest-hub", [home](std::shared_ptr<std::atomic<bool>>, brain::StartReason) {
                live::digest::DigestSources sources;
                sources.home = home;
                sources.fill = digest_fill_not_built();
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
