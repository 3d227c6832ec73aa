// The shape of a key's road through `vyn rc` with none of its work: a client
// that owns the terminal and a host that owns the program's pseudo-terminal,
// joined by a Unix socket. The host has a connection thread (socket to
// terminal) and a reader thread (terminal to socket), as the broker does; the
// client waits on its terminal and the socket together, as rc does. Each hop
// only copies bytes, so `bench/compare` can show how much of rc's echo time
// is the road itself and how much is what vyn does on it.
//
//     pty-relay COMMAND      runs `sh -c COMMAND` behind the relay
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Copies until either side ends; the whole process goes with the first end.
void pump(int from, int to) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0) std::_Exit(0);
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w <= 0) std::_Exit(0);
            done += w;
        }
    }
}

[[noreturn]] void host(int sock, const char* command) {
    winsize size{24, 80, 0, 0};
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) std::_Exit(1);
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    std::thread reader(pump, master, sock);
    pump(sock, master);
    reader.join();
    std::_Exit(0);
}

bool write_all(int fd, const char* data, ssize_t n) {
    for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(fd, data + done, static_cast<std::size_t>(n - done));
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pty-relay COMMAND\n");
        return 2;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    const pid_t host_pid = fork();
    if (host_pid < 0) return 1;
    if (host_pid == 0) {
        close(pair[1]);
        host(pair[0], argv[1]);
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
