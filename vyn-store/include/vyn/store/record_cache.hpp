// Endpoint records kept from pass to pass by the brain's periodic scans (the
// live-agent host, the shell wake, the registry refresh): a record is read and
// parsed again only when its file's stamp (which file, size, modification
// time) has changed. Every writer replaces "info.json" by rename, yet a
// rename-rewrite may give the name back an inode it had, so an equal stamp is
// trusted only for a file that was older than the file system's clock tick
// (a second) when it was stamped: a younger one is read again at each pass.
// The stamp is taken before the read, so a rewrite that meets the read is read
// again at the next look.
// Within one pass (up to end_pass) a record is stamped once, by the walk that
// found it or by its first look, and looked at again only after this process
// wrote a record: a rewrite by another process during a pass is the next
// pass's to see, as one just after the pass would be.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyn/store/info.hpp"

namespace vyn::store {

class RecordCache {
  public:
    RecordCache();
    RecordCache(RecordCache&&) noexcept;
    RecordCache& operator=(RecordCache&&) noexcept;
    ~RecordCache();

    // endpoint_ids_in of the root; the stamps its walk takes serve the pass.
    std::vector<std::string> ids_in(const std::filesystem::path& endpoint_root);
    // info_read of the endpoint directory, from the cache while its file is unchanged.
    std::optional<InfoJson> record(const std::filesystem::path& endpoint_dir);
    // endpoint_is_online of the endpoint directory: the loose reading of the
    // record is kept; a pid it names is looked at afresh each time.
    bool online(const std::filesystem::path& endpoint_dir);
    // endpoint_is_unbound of the endpoint directory, from the same reading.
    bool unbound(const std::filesystem::path& endpoint_dir);
    // Ends a pass: forgets the directories not looked up since the previous
    // call, so a removed endpoint leaves nothing behind, and has the next
    // look at each record take its stamp again.
    void end_pass();
    // How many times a record file was read (what a pass with nothing changed keeps at zero).
    std::uint64_t reads() const;
    // How many times a record file was stamped (once per record in a pass that wrote none).
    std::uint64_t stamps() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vyn::store
