/*
 * Opens, accepts and connects TCP sockets, writes to them under a deadline, and finds out which
 * user owns the other end of a connection on the same machine. The owner lookup takes both
 * addresses of a connected socket, swaps them, and searches the kernel's records for the peer's
 * socket, first through sock_diag and then, if that cannot be used, through the text tables in
 * /proc/net. The connect, the write and the readability wait work against a fixed steady-clock
 * deadline, so interrupted calls do not extend it. The last functions choose how a connection
 * ends: by a reset or by an orderly end of stream.
 */
#include "vyn/sys/tcp_loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "vyn/sys/socket_addr_raw.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::sys {

namespace {

// The default argument is evaluated at each call, so a bare loopback_error() must come right after
// the failed call, before anything else can change errno.
std::error_code loopback_error(int e = errno) {
    return {e, std::system_category()};
}

// The kernel's TCP state numbers (include/net/tcp_states.h).
constexpr int tcp_state_time_wait = 6;
constexpr int tcp_state_new_syn_recv = 12;
// The timer word the kernel reports for a TIME_WAIT placeholder. Such an entry
// shows the state the socket closed from (FIN_WAIT2, say) and uid 0, so its
// state alone does not give it away.
constexpr int tcp_timer_time_wait = 3;

// Rounds up, so a deadline 0.4 ms away gives 1 and not a 0 that would make poll return at once. A
// deadline already past gives 0, because poll takes a negative timeout as waiting forever. The
// upper clamp keeps the count within an int.
int wait_ms(Deadline deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// One owner entry of the kernel's socket table.
struct SocketOwner {
    int state = 0;
    int timer = 0;
    unsigned uid = 0;
    std::uint64_t inode = 0;
};

// The socket whose own address is `local` and whose peer is `remote`, asked of
// sock_diag. Returns ENOENT when the kernel holds no such socket, and the error
// of the netlink socket itself when sock_diag cannot be used at all.
std::expected<SocketOwner, std::error_code> diag_lookup(const SocketAddr& local, const SocketAddr& remote,
                                                        bool& diag_unusable) {
    // Tells the caller whether another source is worth trying: true when sock_diag gave no usable
    // answer, false when it did answer, even if the answer was that no such socket exists.
    diag_unusable = false;
    int raw = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (raw < 0) {
        diag_unusable = true;
        return std::unexpected(loopback_error());
    }
    SocketFd nl(raw);

    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the request is for the one socket that matches the id below, not for a
    // listing of the table.
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    const bool v4 = local.family == SocketAddr::Family::V4;
    msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    // Ports are held in host order and must be swapped; the address bytes are already in network
    // order and are copied as they stand.
    msg.req.id.idiag_sport = htons(local.port);
    msg.req.id.idiag_dport = htons(remote.port);
    std::memcpy(msg.req.id.idiag_src, local.ip.data(), v4 ? 4 : 16);
    std::memcpy(msg.req.id.idiag_dst, remote.ip.data(), v4 ? 4 : 16);
    // The peer socket's cookie is not known, so the match must rest on addresses and ports alone.
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    while (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        if (errno == EINTR) continue;
        diag_unusable = true;
        return std::unexpected(loopback_error());
    }

    // The message headers are read in place, so the buffer needs their alignment.
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        pollfd p{nl.get(), POLLIN, 0};
        // Each wait is limited to one second, so a reply that does not come cannot hang the
        // lookup. Running out counts as sock_diag being unusable, which sends peer_uid on to the
        // /proc table.
        int ready = ::poll(&p, 1, 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            diag_unusable = true;
            return std::unexpected(loopback_error(ready == 0 ? ETIMEDOUT : errno));
        }
        ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            diag_unusable = true;
            return std::unexpected(loopback_error());
        }
        auto len = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            // Only messages with the sequence number of the request above are replies to it.
            if (h->nlmsg_seq != 1) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // Netlink carries errors as negated errno values, so -2 becomes 2 (ENOENT). A
                // value that is not negative names no error and is reported as EIO.
                int code = e->error < 0 ? -e->error : EIO;
                // ENOENT is an answer; anything else means the facility is missing
                // or refused (no inet_diag module, a filtered namespace).
                if (code != ENOENT) diag_unusable = true;
                return std::unexpected(loopback_error(code));
            }
            if (h->nlmsg_type == NLMSG_DONE) return std::unexpected(loopback_error(ENOENT));
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                return SocketOwner{m->idiag_state, m->idiag_timer, m->idiag_uid, m->idiag_inode};
            }
        }
    }
}

// The /proc/net/tcp text of an address: the 32-bit words as the kernel prints
// them (%08X of the value as it sits in memory), then ":" and the port in hex.
std::string proc_net_text(const SocketAddr& a) {
    std::string out;
    const std::size_t words = a.family == SocketAddr::Family::V4 ? 1 : 4;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        std::memcpy(&word, a.ip.data() + 4 * w, 4);
        out += fmt::format("{:08X}", word);
    }
    out += fmt::format(":{:04X}", a.port);
    return out;
}

// Scans the table as text for the line whose two address columns equal the wanted pair, and
// returns the first match. The comparison is on strings, so proc_net_text must produce exactly the
// kernel's format, upper-case hex and zero padding included.
std::expected<SocketOwner, std::error_code> proc_net_lookup(const SocketAddr& local,
                                                            const SocketAddr& remote) {
    const char* table = local.family == SocketAddr::Family::V4 ? "/proc/net/tcp" : "/proc/net/tcp6";
    auto text = read_file(table);
    if (!text) return std::unexpected(text.error());
    const std::string want_local = proc_net_text(local);
    const std::string want_remote = proc_net_text(remote);
    std::string_view rest = *text;
    bool header = true;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (header) {
            header = false;
            continue;
        }
        // sl local rem st queues timer retrnsmt uid timeout inode ...
        std::string_view fields[10];
        std::size_t count = 0;
        std::size_t pos = 0;
        while (count < 10) {
            // Columns are padded with runs of spaces, so each field starts at the next character
            // that is not a space. A line with fewer than ten fields is skipped below.
            pos = line.find_first_not_of(' ', pos);
            if (pos == std::string_view::npos) break;
            auto end = line.find(' ', pos);
            fields[count++] = line.substr(pos, end == std::string_view::npos ? line.size() - pos : end - pos);
            if (end == std::string_view::npos) break;
            pos = end;
        }
        if (count < 10 || fields[1] != want_local || fields[2] != want_remote) continue;
        SocketOwner owner;
        // State and timer are printed in hex, uid and inode in decimal. Parsing stops at the first
        // character that is not a digit of the base, so a timer field of "03:00001770" gives 3,
        // the value that marks TIME_WAIT.
        std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), owner.state, 16);
        std::from_chars(fields[5].data(), fields[5].data() + fields[5].size(), owner.timer, 16);  // "tr:when"
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), owner.uid);
        std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), owner.inode);
        return owner;
    }
    return std::unexpected(loopback_error(ENOENT));
}

}  // namespace

std::expected<SocketFd, std::error_code> tcp_listen_loopback() {
    int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (raw < 0) return std::unexpected(loopback_error());
    SocketFd fd(raw);
    // Port 0 lets the kernel pick a free port; tcp_local_addr on the returned socket tells which
    // one it chose.
    auto addr = socket_addr_to_raw(SocketAddr::v4(127, 0, 0, 1, 0));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr.storage), addr.len) != 0)
        return std::unexpected(loopback_error());
    if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(loopback_error());
    return fd;
}

std::expected<SocketFd, std::error_code> tcp_listen(const SocketAddr& at) {
    const bool v4 = at.family == SocketAddr::Family::V4;
    int raw = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (raw < 0) return std::unexpected(loopback_error());
    SocketFd fd(raw);
    // Both options have to be set before bind to affect it. SO_REUSEADDR lets a restarted program
    // take its port again while old connections on it are still in TIME_WAIT.
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return std::unexpected(loopback_error());
    // Keeps an IPv6 listener from taking IPv4 connections as well, so a separate IPv4 listener can
    // use the same port and peers do not show up with IPv4-mapped addresses.
    if (!v4 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return std::unexpected(loopback_error());
    auto addr = socket_addr_to_raw(at);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr.storage), addr.len) != 0)
        return std::unexpected(loopback_error());
    if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(loopback_error());
    return fd;
}

std::expected<SocketAddr, std::error_code> tcp_local_addr(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return std::unexpected(loopback_error());
    return socket_addr_from_storage(s);
}

std::expected<SocketAddr, std::error_code> tcp_remote_addr(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return std::unexpected(loopback_error());
    return socket_addr_from_storage(s);
}

std::expected<bool, std::error_code> poll_readable(int fd, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The time left is worked out anew after each interruption. A wait of zero makes this a single
    // check that does not block.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, wait_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(loopback_error());
        }
        if (ready == 0) return false;
        // poll does not fail on a closed descriptor but flags it in revents, so the error is made
        // here.
        if (p.revents & POLLNVAL) return std::unexpected(loopback_error(EBADF));
        // An error or hang-up counts as readable, since a read would then return at once with the
        // error or the end of stream.
        return (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    }
}

std::expected<SocketFd, std::error_code> tcp_accept(int listener_fd) {
    for (;;) {
        // On Linux the new socket does not inherit O_NONBLOCK from the listener, so it is a
        // blocking one. The listeners opened above are non-blocking: with no connection waiting,
        // the call returns EAGAIN, and poll_readable can be used to wait first.
        int raw = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (raw >= 0) return SocketFd(raw);
        if (errno == EINTR) continue;
        return std::unexpected(loopback_error());
    }
}

std::expected<SocketFd, std::error_code> tcp_connect_loopback(const SocketAddr& to,
                                                              std::chrono::milliseconds timeout) {
    // Any address outside loopback is refused before a socket is made.
    if (!to.is_loopback()) return std::unexpected(loopback_error(EACCES));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool v4 = to.family == SocketAddr::Family::V4;
    // Non-blocking only while connecting, so that poll and not connect does the waiting and the
    // timeout holds.
    int raw = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (raw < 0) return std::unexpected(loopback_error());
    SocketFd fd(raw);
    auto addr = socket_addr_to_raw(to);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr.storage), addr.len) != 0) {
        // An interrupted connect carries on in the background, and a second call would report
        // EALREADY. It is therefore awaited just like EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(loopback_error());
        for (;;) {
            pollfd p{fd.get(), POLLOUT, 0};
            int ready = ::poll(&p, 1, wait_ms(deadline));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(loopback_error());
            }
            if (ready == 0) return std::unexpected(loopback_error(ETIMEDOUT));
            break;
        }
        // Becoming writable shows only that the attempt is over. SO_ERROR tells how it ended: 0
        // for a connection, or a code such as ECONNREFUSED.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return std::unexpected(loopback_error());
        if (so_error != 0) return std::unexpected(loopback_error(so_error));
    }
    // The caller gets a blocking socket, as it does from tcp_accept.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(loopback_error());
    return fd;
}

namespace {

enum class OwnerSource { SockDiagThenProc, ProcOnly };

// Needs a connected socket, since both of its addresses form the search key. It finds an owner
// only when the peer's socket is in the tables of this kernel; otherwise the result is an error,
// not some default uid.
std::expected<unsigned, std::error_code> peer_uid(int fd, OwnerSource source) {
    auto local = tcp_local_addr(fd);
    if (!local) return std::unexpected(local.error());
    auto remote = tcp_remote_addr(fd);
    if (!remote) return std::unexpected(remote.error());

    // The peer's socket has our remote address as its own and ours as its peer.
    std::expected<SocketOwner, std::error_code> owner = std::unexpected(loopback_error(ENOENT));
    // Starts as true so that ProcOnly, which skips the first lookup, still reaches the /proc
    // table. After a sock_diag lookup it is true only if that facility failed, so a plain ENOENT
    // from it is final and the table is not read.
    bool diag_unusable = true;
    if (source == OwnerSource::SockDiagThenProc) owner = diag_lookup(*remote, *local, diag_unusable);
    if (!owner && diag_unusable) owner = proc_net_lookup(*remote, *local);
    if (!owner) return std::unexpected(owner.error());
    // TIME_WAIT and half-open entries are placeholders whose uid reads 0: they
    // prove nothing about who connected.
    if (owner->timer == tcp_timer_time_wait || owner->state == tcp_state_time_wait ||
        owner->state == tcp_state_new_syn_recv)
        return std::unexpected(loopback_error(ENOENT));
    return owner->uid;
}

}  // namespace

std::expected<unsigned, std::error_code> tcp_peer_uid(int fd) {
    return peer_uid(fd, OwnerSource::SockDiagThenProc);
}

std::expected<unsigned, std::error_code> tcp_peer_uid_from_proc(int fd) {
    return peer_uid(fd, OwnerSource::ProcOnly);
}

// The effective uid, which is normally the one recorded for sockets this process opens, so it can
// be compared with a peer's uid.
unsigned current_uid() {
    return ::geteuid();
}

// Hands both spans to one sendmsg, so a short head can travel with the body without being copied
// in front of it. On failure some bytes may already have been sent and their number is not
// reported, so the caller cannot resume the message on this connection.
std::expected<void, std::error_code> socket_write_all_until(int fd, std::span<const std::byte> head,
                                                            std::span<const std::byte> body,
                                                            Deadline deadline) {
    while (!head.empty() || !body.empty()) {
        iovec parts[2];
        int count = 0;
        // iovec has no const form; sendmsg only reads through the pointer.
        if (!head.empty()) parts[count++] = {const_cast<std::byte*>(head.data()), head.size()};
        if (!body.empty()) parts[count++] = {const_cast<std::byte*>(body.data()), body.size()};
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE.
        // MSG_DONTWAIT keeps this call from blocking even on a blocking socket, without which the
        // deadline could not hold.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(loopback_error());
            pollfd p{fd, POLLOUT, 0};
            int ms = wait_ms(deadline);
            // The deadline is looked at only when the socket has no room. When poll runs out of
            // time, the loop tries one more send before ending here, and a socket error that woke
            // poll is reported by that next send.
            if (ms == 0) return std::unexpected(loopback_error(ETIMEDOUT));
            int ready = ::poll(&p, 1, ms);
            if (ready < 0 && errno != EINTR) return std::unexpected(loopback_error());
            continue;
        }
        auto sent = static_cast<std::size_t>(n);
        // With a head of 10 and a body of 100, a send of 4 leaves 6 bytes of head. If the next
        // send takes 50, then 6 finish the head, 44 come off the body, and 56 remain.
        if (sent < head.size()) {
            head = head.subspan(sent);
            continue;
        }
        sent -= head.size();
        head = {};
        body = body.subspan(sent);
    }
    return {};
}

// Tells the peer that no more data will come, while this side can still receive. A negative
// descriptor is ignored.
void socket_shutdown_write(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void socket_abort(SocketFd fd) {
    if (!fd.valid()) return;
    // Lingering switched on with zero seconds makes close discard unsent data and reset the
    // connection.
    linger l{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // fd closes here, sending a reset.
}

// Makes the same setting as socket_abort but leaves the socket open, so the reset comes only when
// the descriptor is closed later.
void socket_reset_on_close(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void socket_close_orderly(SocketFd fd) {
    if (!fd.valid()) return;
    // Switches lingering off, which also undoes an earlier socket_reset_on_close. Close then
    // returns without waiting, and the kernel goes on delivering data already queued.
    linger l{0, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // fd closes here, sending the end of stream.
}

bool socket_peer_reset(int fd) {
    // No events are requested because poll reports POLLERR, POLLHUP and POLLNVAL regardless.
    // Waiting data therefore does not affect the answer, and the zero timeout makes it an
    // immediate check.
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    // A half-close by the peer is only POLLRDHUP; a reset closes both ways.
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace vyn::sys
