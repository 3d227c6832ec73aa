// `vyn subnet detach|attach <NAME> [--save]`: takes this node's peer pump out of
// one subnet or puts it back (identity/attachment.json), and with --save makes
// that the daemon's start-up default (daemon.json `detached_subnets`).
#pragma once

#include <filesystem>
#include <string_view>

namespace vyn::cli {

int subnet_attach_detach_command(std::string_view name, bool detach, bool save);
int subnet_attach_detach_in(const std::filesystem::path& home, std::string_view name, bool detach, bool save);

}  // namespace vyn::cli
