#include "vyn/sys/raw_keys.hpp"

#include <termios.h>
#include <unistd.h>
#include <cerrno>

namespace vyn::sys {

bool stdin_is_terminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

struct RawStdin::Saved {
    termios before{};
};

std::expected<RawStdin, std::error_code> RawStdin::enter() {
    termios before{};
    if (::tcgetattr(STDIN_FILENO, &before) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    termios raw = before;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_iflag &= static_cast<tcflag_t>(~ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    RawStdin held;
    held.saved_ = new Saved{before};
    return held;
}

RawStdin::RawStdin(RawStdin&& other) noexcept : saved_(other.saved_) {
    other.saved_ = nullptr;
}

RawStdin::~RawStdin() {
    if (!saved_) return;
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->before);
    delete saved_;
}

std::expected<std::optional<unsigned char>, std::error_code> RawStdin::read_byte() const {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got == 1) return byte;
        if (got == 0) return std::nullopt;
        if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    }
}

}  // namespace vyn::sys
