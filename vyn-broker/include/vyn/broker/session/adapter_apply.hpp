#pragma once
// "adapter-apply": a staged new version of an adapter goes into its install
// directory while its sessions keep running. The adapter's resident services
// are quiesced, the translation programs of its sessions stopped, the files
// swapped crash-safely, and every affected lane restarted (on the old command
// when the swap failed) before the services run again.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vyn/broker/broker_state.hpp"

namespace vyn::broker {

// Sends "applied" (null payload) or fails with the refusal or swap error.
std::expected<void, std::string> broker_adapter_apply(BrokerState& broker, const BrokerRequest& request);

// The translation command line of the adapter installed in `dir` (its
// manifest.toml, read and validated); none when the file is missing or bad,
// or declares no translation program.
std::optional<std::vector<std::string>> read_translation_command(const std::filesystem::path& dir);

// What changes when the translation program of the adapter installed in `dir`
// is mended: its command words and the stamps of its manifest and of its
// program's file. None when the manifest declares no readable command. Two
// marks that differ mean the program is not the one that failed.
std::optional<std::string> translation_program_mark(const std::filesystem::path& dir);

}  // namespace vyn::broker
