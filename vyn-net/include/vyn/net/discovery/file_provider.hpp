#pragma once
// Discovery through a directory of address records, one file per node id
// ("<hex id>.json", the record's canonical text), shared by every process
// that names the directory. It is the test valve VYN_NET_DISCOVERY_DIR: two
// nodes on one machine find each other by id with no network lookup at all.
//
// Several endpoints may hold one id (meet endpoints), so a file holds the
// union of what its publishers published: each publish or withdraw changes
// only its own addresses, under the file's lock.

#include <filesystem>
#include <memory>

#include "vyn/net/discovery/discovery.hpp"

namespace vyn::net::discovery {

std::unique_ptr<Provider> file_provider(std::filesystem::path dir);

}  // namespace vyn::net::discovery
