#include "vyn/sys/console.hpp"
#include "vyn/sys/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vyn::sys {

std::expected<void, std::error_code> null_std_streams() {
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return std::unexpected(last_error());
    std::error_code failed;
    for (int target : {0, 1, 2}) {
        // dup2 clears close-on-exec on the copy: children share the streams.
        while (::dup2(null_fd, target) < 0) {
            if (errno == EINTR) continue;
            failed = last_error();
            break;
        }
    }
    ::close(null_fd);
    if (failed) return std::unexpected(failed);
    return {};
}

std::expected<void, std::error_code> detach_from_terminal() {
    // Only a process that still has a controlling terminal needs a session
    // of its own; a detached launch already left the launcher's.
    int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        ::close(tty);
        (void)::setsid();
    }
    return null_std_streams();
}

bool stderr_is_pipe() {
    struct stat st {};
    if (::fstat(2, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

}  // namespace vyn::sys
