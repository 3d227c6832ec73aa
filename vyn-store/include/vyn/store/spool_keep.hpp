// One thread's spool connection, kept from one message to the next: a receiver
// on a long-lived thread opens an endpoint's spool once instead of for every
// message (reading the schema, tuning the connection and preparing each
// statement again). It is handed out again only while the path still names
// the very file it holds open, which keeps that file's inode from being
// reused: a spool removed or made anew is opened afresh, as spool_open would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "vyn/store/spool.hpp"

namespace vyn::store {

class SpoolKeep {
  public:
    // The connection for `dir`: the kept one, or a new one kept in its place.
    SpoolValue<Database*> open(const std::filesystem::path& dir);
    // Lets the connection go (after a failure on it, say).
    void drop();

  private:
    std::filesystem::path dir_;
    std::uint64_t dev_ = 0, ino_ = 0;
    std::optional<Database> db_;
};

}  // namespace vyn::store
