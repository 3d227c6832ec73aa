/*
 * Tells whether a process belongs to a given pseudo-terminal. The terminal is identified by the
 * device number of its slave side, taken from the master descriptor; the process is then matched
 * against it through /proc, first by controlling terminal, then by its standard descriptors.
 */
#include "vyn/sys/terminal_owner.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

#include "vyn/sys/fd.hpp"

namespace vyn::sys {

namespace {

// The controlling terminal's number in /proc/<pid>/stat: minor in bits 0-7
// and 20-31, major in bits 8-19.
std::optional<std::uint64_t> controlling_device(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::array<char, 1024> buf{};
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size() - 1);
    if (n <= 0) return std::nullopt;
    const std::string_view text(buf.data(), static_cast<std::size_t>(n));
    // The command name may hold blanks and parentheses: the fields follow the last ')'.
    const auto close = text.rfind(')');
    // A stat line without a ')' cannot be split into fields.
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    // State, ppid, pgrp, session, then tty_nr.
    for (int field = 0; field < 5; ++field) {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        const auto blank = rest.find(' ');
        if (field == 4) {
            // Copied into a string because strtoull needs a terminating null.
            const std::string number(rest.substr(0, blank));
            char* end = nullptr;
            const unsigned long long value = std::strtoull(number.c_str(), &end, 10);
            // 0 means the process has no controlling terminal.
            if (end == number.c_str() || value == 0) return std::nullopt;
            // For example 34819 is 0x8803: major 0x88 = 136, minor 3. Minor 300 (0x12c) comes as
            // 0x10882c, where bit 20 supplies the 0x100. makedev repacks both parts so the result
            // compares with st_rdev.
            const auto major_part = static_cast<unsigned>((value >> 8) & 0xfff);
            const auto minor_part = static_cast<unsigned>((value & 0xff) | ((value >> 12) & 0xfff00));
            return static_cast<std::uint64_t>(::makedev(major_part, minor_part));
        }
        if (blank == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(blank);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> pty_slave_device(int master_fd) {
    std::array<char, 128> name{};
    if (::ptsname_r(master_fd, name.data(), name.size()) != 0) return std::nullopt;
    struct stat st {};
    if (::stat(name.data(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
    // st_rdev is the device the node stands for; st_dev would be the filesystem holding it.
    return static_cast<std::uint64_t>(st.st_rdev);
}

bool process_on_terminal(std::uint32_t pid, std::uint64_t device) {
    const int id = static_cast<int>(pid);
    // Also turns away values above INT_MAX, which become negative in the cast.
    if (id <= 0) return false;
    if (auto controlling = controlling_device(id); controlling && *controlling == device) return true;
    // A process in a new session has no controlling terminal but may still use this one for input
    // or output. stat follows the /proc link to the open file; a process that is gone or may not
    // be inspected simply does not match.
    for (int fd = 0; fd <= 2; ++fd) {
        const std::string path = "/proc/" + std::to_string(id) + "/fd/" + std::to_string(fd);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_rdev) == device)
            return true;
    }
    return false;
}

}  // namespace vyn::sys
