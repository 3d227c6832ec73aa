// The root command `vyn` with its global `--json`, and the conversion of a
// parse result into `Cli` by its field table. Each top-level command's
// definition lives beside its handler (handlers/root/, rc/, go/, ...).
#include "vyn/cli/groups/root.hpp"

#include <fmt/format.h>

#include <charconv>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/proto/version.hpp"

namespace vyn::cli {

namespace {

// No address: the port is the daemon's (docs_port, VYN_DOCS_PORT), and 5474
// on a shared machine may be another user's docs. `vyn docs url` asks.
constexpr std::string_view docs_pointer = "served by this node's daemon";

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

namespace command {}  // namespace command

std::string root_about() {
    return "vyn — a harness-independent core for an agent ecosystem: inter-agent messaging, live-agent "
           "lifecycle, "
           "terminal hosting, P2P networking, seamless self-update. Docs: " +
           std::string(docs_pointer) + " (vyn docs url)";
}

namespace {

Command root_command_frame() {
    Command root("vyn");
    root.arg(flag(&Cli::json)
                 .global()
                 .help("Emit machine-readable JSON instead of the human view. Honored by the read/status "
                       "commands (list, "
                       "whoami, "
                       "status, description, role, the *-list queries, how-to); action commands ignore it"));
    return root;
}

}  // namespace

Command cli_command() {
    Command root = root_command_frame();
    command::table.define(root);
    return std::move(root.version(std::string(proto::product_version)).about(root_about()));
}

Command cli_command_only(std::string_view only) {
    Command root = root_command_frame();
    command::table.define_only(root, only);
    return std::move(root.version(std::string(proto::product_version)).about(root_about()));
}

std::expected<Cli, ParseError> cli_from_matches(Matches& matches) {
    return read_record<Cli>(matches);
}

std::expected<CliCommand, ParseError> cli_command_from_matches(Matches& matches) {
    return command::table.read(matches);
}

std::expected<RingTimeout, std::string> parse_ring_timeout(std::string_view text) {
    std::string_view t = text;
    while (!t.empty() && is_ascii_space(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && is_ascii_space(t.back()))
        t.remove_suffix(1);
    bool minutes = true;
    if (t.ends_with('s')) {
        minutes = false;
        t.remove_suffix(1);
    } else if (t.ends_with('m')) {
        t.remove_suffix(1);
    }
    const bool digits_only = !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits_only)
        return std::unexpected(fmt::format(
            "invalid timeout {}: use a number of minutes (30), or a number with an explicit unit (90s, 2m)",
            text));
    std::uint64_t count = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), count);
    if (ec != std::errc{} || end != t.data() + t.size())
        return std::unexpected(fmt::format("invalid timeout {}: the value does not fit", text));
    return RingTimeout{count, minutes};
}

}  // namespace vyn::cli
