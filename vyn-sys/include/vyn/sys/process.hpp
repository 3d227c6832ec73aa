// Questions about the processes of this machine, answered from /proc: liveness,
// start stamps, parent chains and trees, command lines. Used by the command
// line (caller resolution), the broker (session trees) and the service host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vyn::sys {

// Process ids travel as unsigned 32-bit numbers. Only 1..INT32_MAX can name a
// process here; anything else reads as absent and is never signalled (a
// negative or zero pid given to kill(2) would reach a whole group).
using Pid = std::uint32_t;
bool pid_in_range(Pid pid);

// True when a process holds the id and has not exited (a zombie has).
bool pid_alive(Pid pid);

// A value that tells one process from a later one given the same id: boot
// identity plus the start time since boot, in 100-ns units. Only equality is
// meaningful. None when the process cannot be read.
std::optional<std::uint64_t> process_start_stamp(Pid pid);

enum class ProcessLiveness { Alive, Gone, Unknown };
// Alive: a process holds the id and, when a stamp is given, it is that process.
// Gone: no such process, or a different one since the stamp was taken.
// Unknown: the process table or the start time cannot be read.
ProcessLiveness process_liveness(Pid pid, std::optional<std::uint64_t> recorded_stamp);

// The parent of a process; none when it cannot be read or is 0.
std::optional<Pid> process_parent_pid(Pid pid);
std::optional<Pid> own_parent_pid();

// The chain of processes above this one, nearest first, at most 40 entries.
std::vector<Pid> process_ancestry();
// The walk behind it, given the first parent and a way to find the next one.
std::vector<Pid> ancestry_walk(std::optional<Pid> first,
                               const std::function<std::optional<Pid>(Pid)>& parent_of);

// Every process below root, breadth first, root excluded, from one snapshot.
std::vector<Pid> process_descendants(Pid root);
// (pid, parent pid) of every process, in /proc order; empty when unreadable.
std::vector<std::pair<Pid, Pid>> process_snapshot();
// The breadth-first walk over a snapshot.
std::vector<Pid> descendants_in(const std::vector<std::pair<Pid, Pid>>& snapshot, Pid root);

// The process's arguments joined by single spaces; none when unreadable or empty.
std::optional<std::string> process_command_line(Pid pid);
// The process's arguments as the kernel holds them; none when unreadable.
std::optional<std::vector<std::string>> process_arguments(Pid pid);
// The program file the process runs; none when unreadable.
std::optional<std::filesystem::path> process_image_path(Pid pid);
// The file name of the program the process runs, as a user would name the
// program: the last component of its image path, without the kernel's
// " (deleted)" mark for a program replaced on disk since it started. None when
// unreadable or for an id out of range.
std::optional<std::string> process_exe_name(Pid pid);
inline std::optional<std::string> process_image_name(Pid pid) {
    return process_exe_name(pid);
}

// Kills one process (SIGKILL). Nothing for an id out of range.
void terminate_process(Pid pid);
// Which end of a tree dies first. RootFirst stops the root from starting
// anything new at once; DeepestFirst ends every process before its parent, so
// no parent sees a child die and reacts (respawns it, reports it) before its
// own end.
enum class TreeKillOrder { RootFirst, DeepestFirst };
// Kills a process and every process below it in one snapshot. The tree is
// collected before anything is signalled, so orphans re-parented by the first
// kills are still reached.
void process_tree_terminate(Pid pid, TreeKillOrder order = TreeKillOrder::RootFirst);
// The order in which a tree is signalled, given its breadth-first descendants.
std::vector<Pid> tree_kill_sequence(Pid root, const std::vector<Pid>& descendants, TreeKillOrder order);
// The tree kill with the deepest descendants first and the root last.
inline void kill_process_tree(Pid pid) {
    process_tree_terminate(pid, TreeKillOrder::DeepestFirst);
}

// The process group a process belongs to; none when it cannot be read.
std::optional<Pid> process_group_of(Pid pid);
// The process group of this process.
Pid own_process_group();

// True when no running process holds the id: none has it, or it is a zombie.
// When /proc cannot be read, a process that a null signal cannot reach counts
// as gone. An id out of range is gone.
bool proc_is_gone(Pid pid);
// A request to stop that has no effect: the callers go on with their own
// handling of the process.
inline void process_soft_stop(Pid) {}
// When the machine started, in milliseconds since the Unix epoch: the wall
// clock less the time since boot (suspended time included). None when the
// clock reads before the epoch or cannot be read.
std::optional<std::uint64_t> boot_time_ms();
// The parent of this process (another name for own_parent_pid).
inline std::optional<Pid> parent_process_id() {
    return own_parent_pid();
}

// This machine's host name, trimmed; none when empty or unreadable.
std::optional<std::string> computer_name();

// Marks this process as the reaper of orphaned descendants, so a tree stays
// reachable from its root after a middle process exits.
bool set_child_subreaper();

// Ends what is left of a process group that an earlier run started and
// recorded by its leader's id and start stamp: SIGKILL to each member still
// running, each through a handle taken on it. Nothing is signalled unless the
// group is that one: its leader still that process, or, with the leader gone,
// every member started after it on this boot. Answers how many were killed.
std::size_t process_group_end_left(Pid group, std::uint64_t leader_stamp);

}  // namespace vyn::sys
