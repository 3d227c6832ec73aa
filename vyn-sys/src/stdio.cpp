#include "vyn/sys/stdio.hpp"

#include <unistd.h>

#include "vyn/sys/write_all.hpp"

namespace vyn::sys {

namespace {
int fd_of(StdStream stream) {
    return stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO;
}
}  // namespace

std::expected<void, std::error_code> write_std(StdStream stream, std::string_view text) {
    return write_all(fd_of(stream), text);
}

bool std_is_terminal(StdStream stream) {
    return ::isatty(fd_of(stream)) == 1;
}

}  // namespace vyn::sys
