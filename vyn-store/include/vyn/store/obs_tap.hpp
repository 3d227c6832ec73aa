// The observation tap: diagnostic lines appended to small files in
// <home>/logs/obs, for looking after the fact at what passed through a terminal
// session or a remote-control connection. The byte tap records raw terminal
// bytes, which may include echoed secrets, so it stays off unless the process
// starts with VYN_OBS_BYTE_TAP set; its files are private (0600). Writing never
// disturbs the caller: failures are swallowed and a file past 32 MiB is left alone.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

IoResult<Path> obs_dir();
// Appends "t=<ms> n=<count> <hex>\n" to tap-<number>-<label>.log when the byte tap is on.
void obs_byte_tap(std::uint64_t number, std::string_view label, std::span<const std::uint8_t> bytes);
void obs_byte_tap(std::uint64_t number, std::string_view label, std::string_view bytes);
// Appends "t=<ms> <line>\n" to the named file.
void obs_text_tap(std::string_view file_name, std::string_view line);

}  // namespace vyn::store
