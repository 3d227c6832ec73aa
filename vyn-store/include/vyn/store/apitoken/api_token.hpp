// The endpoint's capability token, "api.token" in its directory: 32 lower-case
// hex digits and no line break. The start-up verbs hand it to the harness, the
// caller proof of the api verbs reads it back. A token is a secret: the file is
// 0600 (even when it replaces an older one) and no line ever quotes it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

Path api_token_path_in(const Path& endpoint_dir);

// The stored token, trimmed of surrounding white space; none when the file is
// absent, unreadable, not UTF-8 or blank.
std::optional<std::string> read_api_token(const Path& endpoint_dir);
// Writes the token exactly (atomic replace, 0600).
IoResult<void> write_api_token(const Path& endpoint_dir, std::string_view token);
// 16 fresh random bytes as 32 lower-case hex digits.
std::string mint_api_token();
// Equal lengths and equal bytes. Every byte pair of equal-length texts is
// visited, so the time taken does not tell where two tokens first differ.
bool api_token_matches(std::string_view presented, std::string_view stored);

// The longest a proof waits for another writer's ".info.lock".
inline constexpr std::chrono::milliseconds info_lock_wait_bound{5000};

// Replaces the record's `session_id` and nothing else, under ".info.lock"
// taken within `wait` (else timed_out). Fails when no record reads.
IoResult<void> info_set_session_id(const Path& dir, std::string_view session_id,
                                   std::chrono::milliseconds wait = info_lock_wait_bound);

}  // namespace vyn::store
