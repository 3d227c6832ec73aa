#include "vyn/sys/fd.hpp"

#include <unistd.h>

namespace vyn::sys {

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        // Never retry close on EINTR: on Linux the descriptor is gone either way.
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace vyn::sys
