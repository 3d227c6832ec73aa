// `vyn send`: the one send path, with the body read from standard input.
#include "vyn/cli/send/send.hpp"
#include "vyn/cli/groups/root.hpp"

namespace vyn::cli {

int command::handle_send(const Send& send, const Invocation&) {
    return send_command(SendRequest{send, std::nullopt});
}

}  // namespace vyn::cli
