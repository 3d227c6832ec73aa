// Worker ids "<parent>-w<n>", minted from a per-parent counter (nested/.wseq)
// advanced under the lock file nested/.wseq.lock, so that concurrent starts from
// any number of processes get distinct, consecutive numbers.
#pragma once

#include <string>
#include <string_view>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

// The parent id is checked with the endpoint-id rule before anything is created.
IoResult<std::string> mint_worker_id_in(const Path& root, std::string_view parent_id);
IoResult<std::string> next_worker_id(std::string_view parent_id);

}  // namespace vyn::store
