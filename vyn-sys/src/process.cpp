#include "vyn/sys/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vyn::sys {
namespace {

constexpr std::size_t ancestry_limit = 40;

// Reads a whole /proc file; none when it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

template <typename T>
std::optional<T> parse_number(std::string_view s) {
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

// The fields of /proc/<pid>/stat that matter here. The command name sits in
// parentheses and may itself hold spaces and ')', so fields are counted from
// the last ')'.
struct StatFields {
    char state = '?';
    Pid parent = 0;
    Pid group = 0;
    std::uint64_t start_ticks = 0;
};

std::optional<StatFields> read_stat(Pid pid) {
    if (!pid_in_range(pid)) return std::nullopt;
    auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest(*text);
    rest.remove_prefix(close + 1);
    std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
        if (fields.size() > 36) break;
    }
    if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
    StatFields out;
    out.state = fields[0][0];
    auto ppid = parse_number<std::int64_t>(fields[1]);
    auto start = parse_number<std::uint64_t>(fields[19]);  // field 22
    if (!ppid || !start || *ppid < 0) return std::nullopt;
    out.parent = static_cast<Pid>(*ppid);
    out.start_ticks = *start;
    if (auto group = parse_number<std::int64_t>(fields[2]); group && *group > 0)  // field 5
        out.group = static_cast<Pid>(*group);
    // /proc answers for thread ids too, though they are not listed; a thread
    // other than the main one has exit signal -1 (field 38). Its id does not
    // name a process.
    if (fields.size() > 35 && fields[35] == "-1") return std::nullopt;
    return out;
}

// Eight bits that change from one boot to the next, so that a stamp taken
// before a reboot does not match a process started at the same tick after it.
// The kernel's boot time in /proc/stat would do the same but moves whenever the
// wall clock is stepped, which would make a live process look replaced.
std::uint64_t boot_discriminator() {
    static const std::uint64_t value = [] {
        auto id = read_proc_file("/proc/sys/kernel/random/boot_id");
        if (!id) return std::uint64_t{0};
        std::uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (unsigned char c : *id) {
            if (c == '\n') break;
            h = (h ^ c) * 1099511628211ull;
        }
        return (h ^ (h >> 32)) & 0xffu;
    }();
    return value;
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

bool pid_in_range(Pid pid) {
    return pid >= 1 && pid <= static_cast<Pid>(INT32_MAX);
}

bool pid_alive(Pid pid) {
    auto stat = read_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

namespace {

std::optional<std::uint64_t> stamp_of(const StatFields& stat) {
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return std::nullopt;
    std::uint64_t since_boot =
        stat.start_ticks * (10'000'000ull / static_cast<std::uint64_t>(ticks_per_second));
    return (boot_discriminator() << 56) | (since_boot & ((1ull << 56) - 1));
}

}  // namespace

std::optional<std::uint64_t> process_start_stamp(Pid pid) {
    auto stat = read_stat(pid);
    if (!stat) return std::nullopt;
    return stamp_of(*stat);
}

ProcessLiveness process_liveness(Pid pid, std::optional<std::uint64_t> recorded_stamp) {
    if (!pid_in_range(pid)) return ProcessLiveness::Gone;
    if (::access("/proc/self/stat", R_OK) != 0) return ProcessLiveness::Unknown;
    auto stat = read_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return ProcessLiveness::Gone;
    if (!recorded_stamp) return ProcessLiveness::Alive;
    auto now = process_start_stamp(pid);
    if (!now) return ProcessLiveness::Unknown;
    return *now == *recorded_stamp ? ProcessLiveness::Alive : ProcessLiveness::Gone;
}

std::optional<Pid> process_parent_pid(Pid pid) {
    auto stat = read_stat(pid);
    if (!stat || stat->parent == 0) return std::nullopt;
    return stat->parent;
}

std::optional<Pid> own_parent_pid() {
    auto parent = ::getppid();
    if (parent <= 0) return std::nullopt;
    return static_cast<Pid>(parent);
}

std::vector<Pid> ancestry_walk(std::optional<Pid> first,
                               const std::function<std::optional<Pid>(Pid)>& parent_of) {
    std::vector<Pid> chain;
    std::optional<Pid> p = first;
    while (p && *p != 0 && chain.size() < ancestry_limit &&
           std::find(chain.begin(), chain.end(), *p) == chain.end()) {
        chain.push_back(*p);
        p = parent_of(*p);
    }
    return chain;
}

std::vector<Pid> process_ancestry() {
    return ancestry_walk(own_parent_pid(), process_parent_pid);
}

std::vector<std::pair<Pid, Pid>> process_snapshot() {
    std::vector<std::pair<Pid, Pid>> pairs;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pairs;
    while (auto* entry = ::readdir(dir)) {
        auto pid = parse_number<Pid>(entry->d_name);
        if (!pid || !pid_in_range(*pid)) continue;
        // A process that exits between the listing and the read drops out.
        if (auto stat = read_stat(*pid)) pairs.emplace_back(*pid, stat->parent);
    }
    ::closedir(dir);
    return pairs;
}

std::vector<Pid> descendants_in(const std::vector<std::pair<Pid, Pid>>& snapshot, Pid root) {
    std::vector<Pid> result;
    if (root == 0) return result;
    std::unordered_map<Pid, std::vector<Pid>> children;
    for (auto [pid, parent] : snapshot)
        children[parent].push_back(pid);
    std::unordered_set<Pid> seen{root};
    std::deque<Pid> queue{root};
    while (!queue.empty()) {
        Pid id = queue.front();
        queue.pop_front();
        auto it = children.find(id);
        if (it == children.end()) continue;
        for (Pid child : it->second) {
            if (seen.insert(child).second) {
                result.push_back(child);
                queue.push_back(child);
            }
        }
    }
    return result;
}

std::vector<Pid> process_descendants(Pid root) {
    if (!pid_in_range(root)) return {};
    return descendants_in(process_snapshot(), root);
}

std::optional<std::vector<std::string>> process_arguments(Pid pid) {
    if (!pid_in_range(pid)) return std::nullopt;
    auto raw = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!raw) return std::nullopt;
    std::vector<std::string> args;
    std::string_view rest(*raw);
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return args;
}

std::optional<std::string> process_command_line(Pid pid) {
    auto args = process_arguments(pid);
    if (!args) return std::nullopt;
    std::string line;
    for (const auto& arg : *args) {
        if (!line.empty()) line += ' ';
        line += arg;
    }
    if (line.empty()) return std::nullopt;
    return line;
}

std::optional<std::filesystem::path> process_image_path(Pid pid) {
    if (!pid_in_range(pid)) return std::nullopt;
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::filesystem::path(buf);
}

std::optional<std::string> process_exe_name(Pid pid) {
    auto path = process_image_path(pid);
    if (!path) return std::nullopt;
    std::string name = path->filename().string();
    // An updater replacing the binary under a running process is routine; the
    // process still runs the program of that name.
    constexpr std::string_view deleted = " (deleted)";
    if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    if (name.empty()) return std::nullopt;
    return name;
}

void terminate_process(Pid pid) {
    if (!pid_in_range(pid)) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::vector<Pid> tree_kill_sequence(Pid root, const std::vector<Pid>& descendants, TreeKillOrder order) {
    std::vector<Pid> sequence;
    sequence.reserve(descendants.size() + 1);
    if (order == TreeKillOrder::RootFirst) {
        sequence.push_back(root);
        sequence.insert(sequence.end(), descendants.begin(), descendants.end());
    } else {
        // Breadth first lists every process after its parent, so the reverse
        // lists it before.
        sequence.assign(descendants.rbegin(), descendants.rend());
        sequence.push_back(root);
    }
    return sequence;
}

void process_tree_terminate(Pid pid, TreeKillOrder order) {
    if (!pid_in_range(pid)) return;
    for (Pid member : tree_kill_sequence(pid, process_descendants(pid), order))
        terminate_process(member);
}

std::optional<Pid> process_group_of(Pid pid) {
    if (!pid_in_range(pid)) return std::nullopt;
    const pid_t group = ::getpgid(static_cast<pid_t>(pid));
    if (group <= 0) return std::nullopt;
    return static_cast<Pid>(group);
}

Pid own_process_group() {
    return static_cast<Pid>(::getpgrp());
}

bool proc_is_gone(Pid pid) {
    switch (process_liveness(pid, std::nullopt)) {
        case ProcessLiveness::Alive:
            return false;
        case ProcessLiveness::Gone:
            return true;
        case ProcessLiveness::Unknown:
            break;
    }
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::optional<std::uint64_t> boot_time_ms() {
    timespec wall{};
    timespec since_boot{};
    if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || wall.tv_sec < 0) return std::nullopt;
    if (::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return std::nullopt;
    const auto ms = [](const timespec& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
    };
    const std::uint64_t now = ms(wall);
    const std::uint64_t up = since_boot.tv_sec < 0 ? 0 : ms(since_boot);
    return up > now ? 0 : now - up;
}

std::optional<std::string> computer_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    auto name = trim(buf);
    if (name.empty()) return std::nullopt;
    return name;
}

bool set_child_subreaper() {
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

namespace {

// A member of the group that the process table shows now, with its start stamp.
struct GroupMember {
    Pid pid = 0;
    std::uint64_t stamp = 0;
    bool running = false;  // not a zombie
};

std::vector<GroupMember> group_members(Pid group) {
    std::vector<GroupMember> members;
    DIR* dir = ::opendir("/proc");
    if (!dir) return members;
    while (auto* entry = ::readdir(dir)) {
        auto pid = parse_number<Pid>(entry->d_name);
        if (!pid || !pid_in_range(*pid)) continue;
        auto stat = read_stat(*pid);
        if (!stat || stat->group != group) continue;
        auto stamp = stamp_of(*stat);
        if (!stamp) continue;
        members.push_back({*pid, *stamp, stat->state != 'Z' && stat->state != 'X'});
    }
    ::closedir(dir);
    return members;
}

// The group is the one whose leader had `leader_stamp`: its leader is that
// process, or, once the leader is gone, every member started after it on this
// boot (no process takes the leader's id while the group it named has members).
bool group_is_ours(Pid group, std::uint64_t leader_stamp, const std::vector<GroupMember>& members) {
    constexpr std::uint64_t boot_bits = 0xffull << 56;
    for (const auto& m : members) {
        if (m.pid == group && m.stamp != leader_stamp) return false;
        if ((m.stamp & boot_bits) != (leader_stamp & boot_bits)) return false;
        if ((m.stamp & ~boot_bits) < (leader_stamp & ~boot_bits)) return false;
    }
    return true;
}

// SIGKILL through a handle taken on the process, after its group and stamp
// are read once more: an id that passed to another process meanwhile is left.
bool kill_member(Pid group, const GroupMember& member) {
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(member.pid), 0);
    if (fd < 0) return false;
    bool sent = false;
    auto stat = read_stat(member.pid);
    if (stat && stat->group == group && stamp_of(*stat) == member.stamp)
        sent = ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), SIGKILL, nullptr, 0) == 0;
    ::close(static_cast<int>(fd));
    return sent;
}

}  // namespace

std::size_t process_group_end_left(Pid group, std::uint64_t leader_stamp) {
    if (!pid_in_range(group)) return 0;
    std::size_t killed = 0;
    // A member may fork while the first pass kills; the second finds its child.
    for (int pass = 0; pass < 3; ++pass) {
        auto members = group_members(group);
        if (!group_is_ours(group, leader_stamp, members)) return killed;
        std::size_t this_pass = 0;
        for (const auto& member : members)
            if (member.running && kill_member(group, member)) ++this_pass;
        if (this_pass == 0) break;
        killed += this_pass;
    }
    return killed;
}

}  // namespace vyn::sys
