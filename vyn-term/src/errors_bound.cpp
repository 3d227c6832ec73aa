#include "errors_bound.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vyn/proto/limits.hpp"
#include "vyn/sys/file_tail.hpp"
#include "vyn/sys/growth_watch.hpp"
#include "vyn/term/term_loop.hpp"

namespace vyn::term {

namespace {

struct BoundFile {
    std::filesystem::path path;
    sys::FileIdentity identity;
    int holders = 0;
};

// Each write of a program wakes the loop at most once however many come
// before it looks (the watch's queue folds repeats), and a look at a file
// within its bound is one stat by name.
class ErrorsBound {
  public:
    static std::expected<ErrorsBound*, std::error_code> shared() {
        static std::once_flag once;
        static std::expected<ErrorsBound*, std::error_code> made = std::unexpected(std::error_code());
        std::call_once(once, [] {
            auto watch = sys::GrowthWatch::open();
            if (!watch) {
                made = std::unexpected(watch.error());
                return;
            }
            // For the life of the process, as the loop it is served on.
            auto* bound = new ErrorsBound(std::move(*watch));
            auto added = TermLoop::shared().add(bound->watch_.fd(), sys::Interest::Read,
                                                [bound](const sys::PollEvent&) { bound->on_written(); });
            if (!added) {
                delete bound;
                made = std::unexpected(added.error());
                return;
            }
            made = bound;
        });
        return made;
    }

    std::expected<int, std::error_code> watch(const std::filesystem::path& path) {
        auto identity = sys::sole_file_identity(path);
        if (!identity) return std::unexpected(identity.error());
        std::lock_guard lock(mu_);
        auto added = watch_.add(path);
        if (!added) return std::unexpected(added.error());
        auto& file = files_[*added];
        file.path = path;
        file.identity = *identity;
        ++file.holders;
        return *added;
    }

    void unwatch(int watch) {
        std::lock_guard lock(mu_);
        auto it = files_.find(watch);
        if (it == files_.end() || --it->second.holders > 0) return;
        files_.erase(it);
        watch_.remove(watch);
    }

  private:
    explicit ErrorsBound(sys::GrowthWatch watch) : watch_(std::move(watch)) {}

    void on_written() {
        auto written = watch_.take();
        if (!written) return;
        std::vector<std::pair<std::filesystem::path, sys::FileIdentity>> looks;
        {
            std::lock_guard lock(mu_);
            auto look = [&](const BoundFile& file) { looks.emplace_back(file.path, file.identity); };
            if (written->lost) {
                for (const auto& [watch, file] : files_)
                    look(file);
            } else {
                for (const int watch : written->watches)
                    if (auto it = files_.find(watch); it != files_.end()) look(it->second);
            }
        }
        // A file that cannot be cut now is looked at again at its next write.
        for (const auto& [path, identity] : looks)
            (void)sys::keep_file_tail(path, identity, proto::limits::translation_errors_bytes,
                                      proto::limits::translation_errors_kept_bytes);
    }

    sys::GrowthWatch watch_;
    std::mutex mu_;
    std::unordered_map<int, BoundFile> files_;
};

}  // namespace

std::expected<int, std::error_code> errors_bound_watch(const std::filesystem::path& file) {
    auto bound = ErrorsBound::shared();
    if (!bound) return std::unexpected(bound.error());
    return (*bound)->watch(file);
}

void errors_bound_unwatch(int watch) {
    if (auto bound = ErrorsBound::shared()) (*bound)->unwatch(watch);
}

}  // namespace vyn::term
