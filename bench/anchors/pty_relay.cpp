// The shape of a key's road through `vyn rc` with none of its work: a client
// that owns the terminal and a host that owns the program's pseudo-terminal,
// joined by a Unix socket. The host has a connection thread (socket to
// terminal) and a reader thread (terminal to socket), as the broker does; the
// client waits on its terminal and the socket together, as rc does. Each hop
// only copies bytes, so `bench/compare` can show how much of rc's echo time
// is the road itself and how much is what vyn does on it.
//
// With --direct the client hands its terminal to the host over the socket and
// sleeps until the host ends; one loop of the host reads the keys from that
// terminal and writes the program's output to it. That is the road of a
// multiplexer whose server serves its clients' terminals itself: per key the
// client is not woken at all, where on rc's road it wakes twice (the key in,
// the echo out), each time on a processor that was idle.
//
//     pty-relay [--direct] COMMAND      runs `sh -c COMMAND` behind the relay
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Copies until either side ends; the whole process goes with the first end.
// It waits for input with a poll and only then reads, as the broker's
// connection thread does: a thread blocked in a read of the socket is also
// woken each time the other side takes what was written to it, a wake-up on
// the road of every echo that the broker does not pay.
void pump(int from, int to) {
    char buffer[65536];
    pollfd fd{from, POLLIN, 0};
    for (;;) {
        if (poll(&fd, 1, -1) < 0) std::_Exit(0);
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0) std::_Exit(0);
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w <= 0) std::_Exit(0);
            done += w;
        }
    }
}

// One descriptor and one byte over the socket.
bool send_fd(int sock, int fd) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(sock, &msg, 0) == 1;
}

int recv_fd(int sock) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

bool write_all(int fd, const char* data, ssize_t n) {
    for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(fd, data + done, static_cast<std::size_t>(n - done));
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

// Copies both ways between `a` and `b` on one thread until either ends.
void relay_both(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[65536];
    for (bool open = true; open;) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
            if (!fds[i].revents) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            open = n > 0 && write_all(fds[1 - i].fd, buffer, n);
        }
    }
}

[[noreturn]] void host(int sock, const char* command, bool direct) {
    winsize size{24, 80, 0, 0};
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) std::_Exit(1);
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    if (direct) {
        const int terminal = recv_fd(sock);
        if (terminal < 0) std::_Exit(1);
        relay_both(terminal, master);
        std::_Exit(0);
    }
    std::thread reader(pump, master, sock);
    pump(sock, master);
    reader.join();
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const bool direct = argc == 3 && std::strcmp(argv[1], "--direct") == 0;
    if (argc != 2 && !direct) {
        std::fprintf(stderr, "usage: pty-relay [--direct] COMMAND\n");
        return 2;
    }
    const char* command = argv[argc - 1];
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    const pid_t host_pid = fork();
    if (host_pid < 0) return 1;
    if (host_pid == 0) {
        close(pair[1]);
        host(pair[0], command, direct);
    }
    close(pair[0]);
    const int sock = pair[1];
    termios saved{};
    const bool terminal = tcgetattr(0, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        cfmakeraw(&raw);
        tcsetattr(0, TCSANOW, &raw);
    }
    if (direct) {
        // The host now reads and writes the terminal; this side only waits
        // for it to end, then puts the terminal's modes back.
        if (send_fd(sock, 0)) {
            char byte;
            while (read(sock, &byte, 1) > 0) {
            }
        }
        if (terminal) tcsetattr(0, TCSANOW, &saved);
        close(sock);
        waitpid(host_pid, nullptr, 0);
        return 0;
    }
    pollfd fds[2] = {{0, POLLIN, 0}, {sock, POLLIN, 0}};
    char buffer[65536];
    for (bool open = true; open;) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
            if (!fds[i].revents) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            open = n > 0 && write_all(i == 0 ? sock : 1, buffer, n);
        }
    }
    if (terminal) tcsetattr(0, TCSANOW, &saved);
    close(sock);
    waitpid(host_pid, nullptr, 0);
    return 0;
}
