// Endpoint records kept from pass to pass by the brain's periodic scans (the
// live-agent host, the shell wake): a record is read and parsed again only
// when its file's stamp (which file, size, modification time) has changed.
// Every writer replaces "info.json" by rename, so a rewrite always gives the
// name a new file and a new stamp; the stamp is taken before the read, so a
// rewrite that meets the read is read again at the next look.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "vyn/store/info.hpp"

namespace vyn::store {

class RecordCache {
  public:
    RecordCache();
    RecordCache(RecordCache&&) noexcept;
    RecordCache& operator=(RecordCache&&) noexcept;
    ~RecordCache();

    // info_read of the endpoint directory, from the cache while its file is unchanged.
    std::optional<InfoJson> record(const std::filesystem::path& endpoint_dir);
    // endpoint_is_online of the endpoint directory: the loose reading of the
    // record is kept; a pid it names is looked at afresh each time.
    bool online(const std::filesystem::path& endpoint_dir);
    // Forgets the directories not looked up since the previous call: a pass
    // ends with it, so a removed endpoint leaves nothing behind.
    void end_pass();
    // How many times a record file was read (what a pass with nothing changed keeps at zero).
    std::uint64_t reads() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vyn::store
