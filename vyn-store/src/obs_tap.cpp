/*
 * Appends timestamped lines to log files in an observation directory under the home's logs. Byte
 * taps write hex and run only when a tunable is on; text taps have no such switch. Both end in one
 * append routine that gives up silently on any failure, so tapping cannot fail its caller.
 */
#include "vyn/store/obs_tap.hpp"

#include <fmt/format.h>

#include <chrono>

#include "vyn/proto/hex.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

// 33554431 bytes, one short of 32 MiB. It is tested before the append, so the last line accepted
// may carry a file past it.
constexpr std::uint64_t size_cap = 0x1FFFFFF;

bool byte_tap_on() {
    // Read once per process, at the first byte tap.
    static const bool on = proto::tunable_on("VYN_OBS_BYTE_TAP");
    return on;
}

std::uint64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A caller-given name must stay one file inside the observation directory.
bool one_segment(std::string_view name) {
    // The explicit length 2 keeps the NUL in the search set; built from the literal alone, the
    // view would end at the slash.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

void append_line(std::string_view file_name, const std::string& line) {
    if (!one_segment(file_name)) return;
    auto dir = obs_dir();
    if (!dir || !create_private_dirs(*dir)) return;
    Path file = *dir / std::string(file_name);
    // A size that cannot be read, as for a file not yet created, does not stop the append.
    if (auto size = sys::file_byte_size(file); size && *size > size_cap) return;
    auto fd = sys::open_append(file, 0600);
    if (!fd) return;
    (void)sys::write_all(*fd, line);
}

}  // namespace

IoResult<Path> obs_dir() {
    auto home = home_dir();
    if (!home) return home;
    return logs_dir_in(*home) / "obs";
}

void obs_byte_tap(std::uint64_t number, std::string_view label, std::span<const std::uint8_t> bytes) {
    // Tested before the hex text is built, so a disabled tap does no formatting.
    if (!byte_tap_on()) return;
    std::string line = fmt::format("t={} n={} {}\n", now_ms(), bytes.size(), proto::hex_encode(bytes));
    append_line(fmt::format("tap-{}-{}.log", number, label), line);
}

void obs_byte_tap(std::uint64_t number, std::string_view label, std::string_view bytes) {
    obs_byte_tap(
        number, label,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void obs_text_tap(std::string_view file_name, std::string_view line) {
    append_line(file_name, fmt::format("t={} {}\n", now_ms(), line));
}

}  // namespace vyn::store
