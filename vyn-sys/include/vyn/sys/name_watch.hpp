// Waiting, without polling, until a name in one directory changes: the file
// it names is renamed away, removed, or a new file takes the name (inotify).
// One watch may follow several names of its directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vyn/sys/fd.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::sys {

class NameWatch {
  public:
    // Watches `dir` for changes of the entry called `name`.
    static Result<NameWatch> open(const std::filesystem::path& dir, std::string name);
    // Watches `dir` for changes of any of the entries called `names`.
    static Result<NameWatch> open(const std::filesystem::path& dir, std::vector<std::string> names);
    // Watches `dir` for new entries of any name: created there or renamed into it.
    // Removals do not count, so a reader that empties the directory does not wake itself.
    static Result<NameWatch> open_arrivals(const std::filesystem::path& dir);
    // Watches `dir` for the entry called `name` to arrive (made there or renamed
    // into it). Removals of any name wake nothing: a trigger file its reader
    // takes, and the temporary files of atomic writes beside it, cost no wake.
    static Result<NameWatch> open_arrival(const std::filesystem::path& dir, std::string name);

    enum class Change {
        Changed,  // the name now stands for another file, or for none (also after lost events)
        Stopped,  // stop was requested
        Gone,     // the directory itself went away or was renamed: nothing more will come
        TimedOut, // wait_for only: the time ran out first
    };
    // Blocks until a change of the name, a stop request or the end of the directory.
    Result<Change> wait(std::stop_token stop);
    // The same, for at most `limit`.
    Result<Change> wait_for(std::stop_token stop, std::chrono::milliseconds limit);

  private:
    Result<Change> wait_until(std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> until);
    static Result<NameWatch> open_mask(const std::filesystem::path& dir, std::vector<std::string> names,
                                       bool any, std::uint32_t mask);
    NameWatch(Fd inotify, Fd wake, std::vector<std::string> names, bool any)
        : inotify_(std::move(inotify)), wake_(std::move(wake)), names_(std::move(names)), any_(any) {}
    Fd inotify_;
    Fd wake_;  // an eventfd written by the stop callback
    std::vector<std::string> names_;
    bool any_ = false;  // every name counts, not only names_
};

}  // namespace vyn::sys
