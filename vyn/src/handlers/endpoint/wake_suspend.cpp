#include "vyn/cli/handlers/endpoint/wake_suspend.hpp"

#include "vyn/net/rest/rest_record.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli {

int endpoint_wake_suspend_command(std::string_view, net::rest::RestEvent event, std::string_view, bool) {
    proto::emit_line(event == net::rest::RestEvent::Suspend
                         ? "NOT_BUILT: `vyn endpoint suspend` is not part of this build yet; nothing was done"
                         : "NOT_BUILT: `vyn endpoint wake` is not part of this build yet; nothing was done");
    return 1;
}

}  // namespace vyn::cli
