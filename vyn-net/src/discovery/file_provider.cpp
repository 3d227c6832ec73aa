#include "vyn/net/discovery/file_provider.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::net::discovery {

namespace {

namespace fs = std::filesystem;

// The record in a file, none when there is no file, or why it is unusable.
// A file past the record bound is refused unread.
std::expected<std::optional<EndpointAddr>, std::string> read_record(const fs::path& file,
                                                                    const proto::NodePublicKey& id) {
    auto text = sys::read_file_bounded(file, proto::limits::endpoint_addr_bytes);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        if (text.error() == std::errc::file_too_large)
            return std::unexpected(fmt::format("longer than {} bytes", proto::limits::endpoint_addr_bytes));
        return std::unexpected(text.error().message());
    }
    auto record = proto::endpoint_addr_parse(*text);
    if (!record) return std::unexpected(record.error().text());
    if (!(record->id == id)) return std::unexpected("the record names another id");
    return *record;
}

template <class T>
void remove_all(std::vector<T>& from, const std::vector<T>& gone) {
    std::erase_if(from, [&](const T& x) { return std::find(gone.begin(), gone.end(), x) != gone.end(); });
}

class FileProvider final : public Provider {
  public:
    explicit FileProvider(fs::path dir) : dir_(std::move(dir)) {}
    ~FileProvider() override { withdraw(); }

    void publish(const EndpointAddr& addr) override {
        std::lock_guard lock(mutex_);
        if (mine_ && !(mine_->id == addr.id) && change(EndpointAddr{mine_->id, {}, {}}, mine_)) mine_.reset();
        // On a failure the file holds what it held, and so does mine_.
        if (change(addr, mine_ && mine_->id == addr.id ? mine_ : std::nullopt)) mine_ = addr;
    }

    void withdraw() override {
        std::lock_guard lock(mutex_);
        if (!mine_) return;
        change(EndpointAddr{mine_->id, {}, {}}, mine_);
        mine_.reset();
    }

    void resolve(const proto::NodePublicKey& id, Resolved done) override {
        // Readers take no lock: a file is only ever replaced whole.
        auto record = read_record(file_of(id), id);
        std::vector<EndpointAddr> found;
        if (record && *record) found.push_back(std::move(**record));
        done(std::move(found));
    }

  private:
    fs::path file_of(const proto::NodePublicKey& id) const {
        return dir_ / (proto::public_key_hex(id) + ".json");
    }

    // Replaces `before` (what this publisher had in the file) with `now` in
    // the record for now's id, under the file's lock. False when the file
    // could not be changed (its line is written).
    bool change(const EndpointAddr& now, const std::optional<EndpointAddr>& before) {
        const auto file = file_of(now.id);
        auto fail = [&](const std::string& why) {
            (void)proto::emit_line(fmt::format("NET_DISCOVERY: {} not updated: {}", file.string(), why));
            return false;
        };
        // A withdrawal from a directory that is gone has nothing left to take
        // out; making the directory again would only leave a lock file behind.
        const bool adds = !now.addrs.empty() || !now.relays.empty();
        std::error_code ec;
        if (!adds && !fs::exists(dir_, ec) && !ec) return true;
        if (auto made = sys::create_dirs(dir_, 0700); !made) return fail(made.error().message());
        auto lock = sys::FileLock::acquire(file.string() + ".lock");
        if (!lock) return fail(lock.error().message());
        auto current = read_record(file, now.id);
        // A file that is there but unusable is left as it is.
        if (!current) return fail(current.error() + "; it was left as it is");
        EndpointAddr merged = current->value_or(EndpointAddr{now.id, {}, {}});
        if (before) {
            remove_all(merged.addrs, before->addrs);
            remove_all(merged.relays, before->relays);
        }
        merged.addrs.insert(merged.addrs.end(), now.addrs.begin(), now.addrs.end());
        merged.relays.insert(merged.relays.end(), now.relays.begin(), now.relays.end());
        if (merged.addrs.empty() && merged.relays.empty()) {
            auto removed = sys::remove_file(file);
            if (!removed && removed.error() != std::errc::no_such_file_or_directory)
                return fail(removed.error().message());
            return true;
        }
        if (auto w = store::write_atomic(file, proto::endpoint_addr_text(merged)); !w)
            return fail(w.error().text());
        return true;
    }

    const fs::path dir_;
    std::mutex mutex_;
    std::optional<EndpointAddr> mine_;  // what this publisher has in its file
};

}  // namespace

std::unique_ptr<Provider> file_provider(std::filesystem::path dir) {
    return std::make_unique<FileProvider>(std::move(dir));
}

}  // namespace vyn::net::discovery
