#include "vyn/sys/fd_pass.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vyn::sys {

namespace {

std::error_code fp_error(int e = errno) {
    return {e, std::system_category()};
}

// Room for a few descriptors more than one, so that a message that brings
// several is seen whole and all of them are closed; what a longer list holds
// beyond this room the kernel drops itself.
constexpr std::size_t fp_fd_room = 8;

}  // namespace

std::expected<void, std::error_code> socket_send_fd(int socket, std::span<const std::byte> payload, int fd) {
    if (payload.empty() || fd < 0) return std::unexpected(fp_error(EINVAL));
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec part{const_cast<std::byte*>(payload.data()), payload.size()};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ssize_t n;
    do {
        n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(fp_error());
    // The descriptor went with the first byte; the rest is plain bytes.
    auto rest = payload.subspan(static_cast<std::size_t>(n));
    while (!rest.empty()) {
        n = ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fp_error());
        }
        rest = rest.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<FdRead, std::error_code> socket_read_with_fd(int socket, std::span<std::byte> buffer,
                                                           bool take_fd) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * fp_fd_room)];
    iovec part{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(fp_error());
    FdRead read;
    read.bytes = static_cast<std::size_t>(n);
    std::size_t count = 0;
    int first = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&msg); header; header = CMSG_NXTHDR(&msg, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t fds = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < fds; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (count++ == 0)
                first = fd;
            else
                ::close(fd);
        }
    }
    // A list cut short lost descriptors too: the message is refused whole.
    const bool truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
    if (count == 1 && take_fd && !truncated) {
        read.fd = Fd(first);
    } else if (count > 0 || truncated) {
        if (first >= 0) ::close(first);
        read.refused = true;
    }
    return read;
}

std::expected<Fd, std::error_code> terminal_reopen_nonblocking(int fd) {
    if (fd < 0) return std::unexpected(fp_error(EBADF));
    if (::isatty(fd) == 0) return std::unexpected(fp_error(errno == EBADF ? EBADF : ENOTTY));
    // Through the process's own link to the descriptor: the device is opened
    // anew, with a file description of its own.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    int opened;
    do {
        opened = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) return std::unexpected(fp_error());
    Fd reopened(opened);
    // What the link opened must be the device the descriptor names.
    if (!same_terminal(fd, reopened.get())) return std::unexpected(fp_error(ENOTTY));
    return reopened;
}

bool same_terminal(int a, int b) {
    if (::isatty(a) == 0 || ::isatty(b) == 0) return false;
    struct stat sa {}, sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return sa.st_rdev == sb.st_rdev;
}

std::expected<Fd, std::error_code> fd_duplicate(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(fp_error());
    return Fd(copy);
}

std::expected<std::optional<std::size_t>, std::error_code> terminal_read_now(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        // A terminal whose other side has gone reads EIO: its end.
        if (errno == EIO) return std::optional<std::size_t>(0);
        return std::unexpected(fp_error());
    }
}

std::expected<std::size_t, std::error_code> terminal_write_now(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return std::unexpected(fp_error());
        }
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

}  // namespace vyn::sys
