#include "vyn/sys/unix_socket.hpp"
#include "vyn/sys/open_files.hpp"
#include "vyn/sys/peer_cred.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace vyn::sys {

namespace {

std::error_code socket_error(int e = errno) {
    return {e, std::system_category()};
}

// sun_path holds 108 bytes including the terminating NUL.
constexpr std::size_t max_socket_path = sizeof(sockaddr_un::sun_path) - 1;

std::expected<sockaddr_un, std::error_code> address_of(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.empty() || text.find('\0') != std::string::npos) return std::unexpected(socket_error(EINVAL));
    if (text.size() > max_socket_path) return std::unexpected(socket_error(ENAMETOOLONG));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, text.data(), text.size());
    return addr;
}

std::expected<SocketFd, std::error_code> new_stream_socket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(socket_error());
    return SocketFd(fd);
}

std::expected<void, std::error_code> connect_raw(int fd, const sockaddr_un& addr) {
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(socket_error());
    }
    return {};
}

std::expected<std::filesystem::path, std::error_code> ensure_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(socket_error());
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(socket_error());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(socket_error(EACCES));
    return dir;
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> private_runtime_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0')
        return ensure_private_dir(std::filesystem::path(runtime) / "vyn");
    return ensure_private_dir(std::filesystem::path("/tmp") / ("vyn-" + std::to_string(::geteuid())));
}

std::expected<std::filesystem::path, std::error_code> socket_path(std::string_view name_or_path) {
    std::filesystem::path path;
    if (name_or_path.find('/') != std::string_view::npos) {
        path = std::filesystem::path(std::string(name_or_path));
    } else {
        if (name_or_path.empty() || name_or_path == "." || name_or_path == "..")
            return std::unexpected(socket_error(EINVAL));
        auto dir = private_runtime_dir();
        if (!dir) return std::unexpected(dir.error());
        path = *dir / std::string(name_or_path);
    }
    if (auto addr = address_of(path); !addr) return std::unexpected(addr.error());
    return path;
}

std::expected<UnixListener, std::error_code> UnixListener::bind(const std::filesystem::path& path) {
    auto addr = address_of(path);
    if (!addr) return std::unexpected(addr.error());
    auto sock = new_stream_socket();
    if (!sock) return std::unexpected(sock.error());
    auto bind_once = [&] {
        return ::bind(sock->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
    };
    if (!bind_once()) {
        if (errno != EADDRINUSE) return std::unexpected(socket_error());
        // A socket file left by a server that died: replace it only when it is a
        // socket and nothing answers behind it.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            return std::unexpected(socket_error(EADDRINUSE));
        auto probe = new_stream_socket();
        if (!probe) return std::unexpected(probe.error());
        auto probed = connect_raw(probe->get(), *addr);
        if (probed || probed.error() != std::errc::connection_refused)
            return std::unexpected(socket_error(EADDRINUSE));
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(socket_error());
        if (!bind_once()) return std::unexpected(socket_error());
    }
    if (::listen(sock->get(), SOMAXCONN) != 0) return std::unexpected(socket_error());
    UnixListener listener;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        listener.dev_ = st.st_dev;
        listener.ino_ = st.st_ino;
    }
    listener.fd_ = std::move(*sock);
    listener.path_ = path;
    return listener;
}

UnixListener::UnixListener(UnixListener&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), dev_(other.dev_), ino_(other.ino_) {
    other.path_.clear();
}

UnixListener& UnixListener::operator=(UnixListener&& other) noexcept {
    if (this != &other) {
        UnixListener old(std::move(*this));  // unlinks our socket file as it goes
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
        other.path_.clear();
        dev_ = other.dev_;
        ino_ = other.ino_;
    }
    return *this;
}

UnixListener::~UnixListener() {
    remove_name();
}

void UnixListener::remove_name() {
    if (!fd_.valid() || path_.empty()) return;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

std::expected<SocketFd, std::error_code> UnixListener::accept_same_user(
    const std::function<void()>& out_of_descriptors) {
    for (;;) {
        int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: the connection waits in the
            // backlog, and the sessions already served keep theirs. A shutdown
            // meanwhile is seen by the next accept.
            if (out_of_descriptors_or_memory(socket_error())) {
                if (out_of_descriptors)
                    out_of_descriptors();
                else
                    std::this_thread::sleep_for(accept_pause);
                continue;
            }
            return std::unexpected(socket_error());
        }
        SocketFd conn(fd);
        auto uid = socket_peer_uid(conn.get());
        if (uid && *uid == ::geteuid()) return conn;
        // Another user's process: dropped unread, and the listener waits on.
    }
}

void UnixListener::shutdown() {
    if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

std::expected<SocketFd, std::error_code> unix_connect(const std::filesystem::path& path) {
    auto addr = address_of(path);
    if (!addr) return std::unexpected(addr.error());
    auto sock = new_stream_socket();
    if (!sock) return std::unexpected(sock.error());
    if (auto connected = connect_raw(sock->get(), *addr); !connected)
        return std::unexpected(connected.error());
    auto uid = socket_peer_uid(sock->get());
    if (!uid) return std::unexpected(uid.error());
    if (*uid != ::geteuid()) return std::unexpected(socket_error(EACCES));
    return std::move(*sock);
}

std::expected<unsigned, std::error_code> socket_peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(socket_error());
    return static_cast<unsigned>(cred.uid);
}

std::expected<std::uint32_t, std::error_code> socket_peer_pid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(socket_error());
    return cred.pid > 0 ? static_cast<std::uint32_t>(cred.pid) : 0u;
}

std::expected<std::size_t, std::error_code> socket_read(int fd, std::span<std::byte> buffer,
                                                        std::optional<Deadline> deadline) {
    // The wait is a poll for input alone, never a blocking recv: a reader
    // asleep in recv is also woken each time the peer takes bytes this side
    // wrote (the kernel announces the freed send space on the same queue), so
    // a connection that asks and waits woke once more per request it sent.
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(socket_error());
        auto ready = socket_wait_readable(fd, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(socket_error(ETIMEDOUT));
    }
}

std::expected<bool, std::error_code> socket_wait_readable(int fd, std::optional<Deadline> deadline) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int wait_ms = -1;
        if (deadline) {
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(socket_error());
        }
        if (ready > 0) return true;
    }
}

bool socket_input_pending(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        // A failed look answers as a hang-up would: the wait it guards ends.
        return ready != 0;
    }
}

std::expected<void, std::error_code> socket_write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(socket_error());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::error_code> socket_write_all(int fd, std::span<const std::byte> head,
                                                      std::span<const std::byte> body) {
    while (!head.empty()) {
        iovec parts[2] = {{const_cast<std::byte*>(head.data()), head.size()},
                          {const_cast<std::byte*>(body.data()), body.size()}};
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = body.empty() ? 1 : 2;
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(socket_error());
        }
        auto sent = static_cast<std::size_t>(n);
        if (sent < head.size()) {
            head = head.subspan(sent);
            continue;
        }
        body = body.subspan(sent - head.size());
        head = {};
    }
    return socket_write_all(fd, body);
}

std::expected<std::size_t, std::error_code> socket_write_now(int fd, std::span<const std::byte> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return std::unexpected(socket_error());
        }
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

bool socket_writable_now(int fd) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        return ready == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) == POLLOUT;
    }
}

void socket_shutdown(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace vyn::sys
