// One thread's spool connection, kept from one message to the next (see
// KeptDatabase): a receiver on a long-lived thread opens an endpoint's spool
// once instead of for every message.
#pragma once

#include <filesystem>

#include "vyn/store/kept_database.hpp"
#include "vyn/store/spool.hpp"

namespace vyn::store {

class SpoolKeep {
  public:
    // The connection for `dir`: the kept one, or a new one kept in its place.
    SpoolValue<Database*> open(const std::filesystem::path& dir);
    // Lets the connection go (after a failure on it, say).
    void drop() { kept_.drop(); }

  private:
    KeptDatabase kept_;
};

}  // namespace vyn::store
