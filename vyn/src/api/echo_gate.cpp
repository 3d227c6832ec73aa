#include <fmt/format.h>

#include "vyn/cli/api/state.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::cli::api {

int api_echo_gate(std::string_view id, std::string_view action) {
    if (action != "set" && action != "clear") {
        (void)proto::emit_line(fmt::format("USAGE: echo-gate must be set|clear, got {}", action));
        return 1;
    }
    auto root = store::endpoint_root_dir();
    auto dir =
        root ? store::endpoint_dir_in(*root, id) : store::IoResult<store::Path>(std::unexpected(root.error()));
    if (action == "set") {
        if (!dir) {
            (void)proto::emit_line(fmt::format("ECHO_GATE_FAIL:{}: {}", id, dir.error().text()));
            return 1;
        }
        if (auto written = sys::write_file(*dir / ".echo-edge", "", 0600); !written) {
            (void)proto::emit_line(fmt::format("ECHO_GATE_FAIL:{}: {}", id, written.error().message()));
            return 1;
        }
        (void)proto::emit_line(fmt::format("ECHO_GATE_SET:{}", id));
        return 0;
    }
    // Both arms of the gate go; a file already gone is what was asked for.
    if (dir) {
        (void)sys::remove_file(*dir / ".echo-edge");
        (void)sys::remove_file(*dir / ".more-done");
    }
    (void)proto::emit_line(fmt::format("ECHO_GATE_CLEAR:{}", id));
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_echo_gate(Command& cmd) {
    cmd.arg(positional(&EchoGate::action).required().one_of({"set", "clear"}))
        .arg(positional(&EchoGate::id).required());
    auth_flags_define(cmd);
    cmd.about("Manage the echo-gate sentinel directly");
}

}  // namespace vyn::cli::api_verb
