#include "vyn/runtime/registry/registry_list_cache.hpp"

#include <chrono>
#include <system_error>

#include <optional>
#include <utility>
#include <vector>

#include "vyn/proto/emit.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::runtime::registry {

namespace {

// A stamp is trusted only once it stands this long: a write within the file
// system's clock tick of the read could leave the stamp as it was, and a
// write between the read and the stamp taken after it is that recent too.
constexpr std::chrono::seconds stamp_settle{1};

std::optional<sys::FileStamp> stamp_of(const Path& path) {
    auto stamp = sys::file_stamp(path);
    if (!stamp) return std::nullopt;
    return *stamp;
}

// Passes the listing's warnings on and notes that there were some: a listing
// that skipped an adapter is not kept, since what it could not read (a
// pointer's missing source, say) is not among the files it stamps.
class NotingSink final : public proto::Sink {
  public:
    explicit NotingSink(proto::Sink& to) : to_(to) {}
    proto::WriteResult write_all(std::string_view bytes) override {
        warned = true;
        return to_.write_all(bytes);
    }
    bool warned = false;

  private:
    proto::Sink& to_;
};

}  // namespace

struct RegistryListCache::Inputs {
    std::vector<std::pair<Path, std::optional<sys::FileStamp>>> files;
};

RegistryListCache::RegistryListCache() : inputs_(std::make_unique<Inputs>()) {}
RegistryListCache::~RegistryListCache() = default;

bool RegistryListCache::still(const Path& adapters) const {
    if (!kept_ || adapters != dir_) return false;
    for (const auto& [path, stamp] : inputs_->files)
        if (stamp_of(path) != stamp) return false;
    return true;
}

const RegistryEntries& RegistryListCache::list(const Path& adapters, proto::Sink& warnings) {
    if (still(adapters)) return entries_;
    NotingSink noted(warnings);
    entries_ = registry_list(adapters, noted);
    ++listings_;
    dir_ = adapters;
    inputs_->files.clear();
    // What the listing read: the directory (an adapter added or removed), each
    // entry's record (one registered, changed or dropped) and the manifest of
    // each adapter listed.
    inputs_->files.emplace_back(adapters, stamp_of(adapters));
    std::error_code ec;
    for (std::filesystem::directory_iterator it(adapters, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        inputs_->files.emplace_back(adapter_record_path(adapters, name), stamp_of(adapter_record_path(adapters, name)));
    }
    for (const auto& [record, manifest] : entries_) {
        const Path path = record.mode == RecordMode::Pointer ? source_manifest_path(Path(record.source_dir))
                                                             : adapter_manifest_path(adapters, record.name);
        inputs_->files.emplace_back(path, stamp_of(path));
    }
    const auto settled = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             (std::chrono::system_clock::now() - stamp_settle).time_since_epoch())
                             .count();
    kept_ = !ec && !noted.warned;
    for (const auto& [path, stamp] : inputs_->files)
        if (stamp && stamp->mtime_ns > settled) kept_ = false;
    return entries_;
}

}  // namespace vyn::runtime::registry
