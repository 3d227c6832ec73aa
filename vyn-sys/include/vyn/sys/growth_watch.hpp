// Being told, without polling and at one descriptor for any number of files,
// that files another process writes have been written to (inotify: a watch
// is no descriptor). For keeping files that programs write to their bounds.
#pragma once

#include <filesystem>
#include <vector>

#include "vyn/sys/fd.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::sys {

class GrowthWatch {
  public:
    static Result<GrowthWatch> open();

    // Readable when a watched file was written to (for a readiness set).
    int fd() const noexcept { return inotify_.get(); }
    // Watches the file at `path` (a final link is not followed) for writes;
    // the watch's number, which `take` names. Two paths of one file share it.
    Result<int> add(const std::filesystem::path& path) const;
    // A watch already gone (its file removed) is no error.
    void remove(int watch) const noexcept;

    struct Written {
        std::vector<int> watches;  // each written watch once, in no order
        bool lost = false;         // events were dropped: any watch may have been written
    };
    // What has come since the last call, without waiting (nothing when
    // nothing has): one read of the queue, so a caller on a level-triggered
    // wait is woken again for the rest.
    Result<Written> take() const;

  private:
    explicit GrowthWatch(Fd inotify) : inotify_(std::move(inotify)) {}
    Fd inotify_;
};

}  // namespace vyn::sys
