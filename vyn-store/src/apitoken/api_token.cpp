/*
 * Keeps an endpoint's API token in a file of its directory and puts a session id into the
 * endpoint's info record. A token is minted as random hex, written through the durable atomic
 * write, read back trimmed, and compared with a presented one without stopping at the first
 * difference. The session id takes a separate path: wait a bounded time for the info lock, read
 * the record, change one field, write it back.
 */
#include "vyn/store/apitoken/api_token.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <thread>

#include "vyn/proto/hex.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store {

namespace {

// A token is 32 characters; anything much longer is not one of ours, and the
// reader never loads more than this.
constexpr std::size_t api_token_file_max_bytes = 4096;
// Hex encoding doubles the length, so 16 bytes give the 32 characters of a token.
constexpr std::size_t api_token_random_bytes = 16;
// How long a waiting proof sleeps between attempts at a busy ".info.lock".
constexpr std::chrono::milliseconds info_lock_retry_pause{20};

bool is_token_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_token_space(std::string_view text) {
    while (!text.empty() && is_token_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_token_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Tries before looking at the clock, so a zero wait still makes one attempt. With a wait of 50 ms,
// attempts fall at about 0, 20, 40 and 60 ms, and the last one gives up: the call can outlast the
// wait by a pause.
IoResult<sys::FileLock> info_lock_within(const Path& dir, std::chrono::milliseconds wait) {
    const auto lock_path = dir / ".info.lock";
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto lock = sys::FileLock::try_acquire(lock_path);
        if (lock) return std::move(*lock);
        // Only contention is worth retrying; any other failure returns at once with the system's
        // error.
        if (!sys::is_lock_contention(lock.error())) return std::unexpected(IoError::system(lock.error()));
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(
                IoError::with_text(std::errc::timed_out, "info.json lock is held by another writer"));
        std::this_thread::sleep_for(info_lock_retry_pause);
    }
}

}  // namespace

Path api_token_path_in(const Path& endpoint_dir) {
    return endpoint_dir / "api.token";
}

// A failed read, invalid UTF-8 and a blank file all give nothing, so a returned token is never
// empty.
std::optional<std::string> read_api_token(const Path& endpoint_dir) {
    auto text = sys::read_file_bounded(api_token_path_in(endpoint_dir), api_token_file_max_bytes);
    if (!text || !proto::is_valid_utf8(*text)) return std::nullopt;
    auto token = trim_token_space(*text);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

IoResult<void> write_api_token(const Path& endpoint_dir, std::string_view token) {
    return write_atomic_durable(api_token_path_in(endpoint_dir), token);
}

std::string mint_api_token() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;  // randombytes_buf works without it; it only picks the source early
    std::array<std::uint8_t, api_token_random_bytes> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    auto token = proto::hex_encode(bytes);
    // Wipes the raw bytes only; the hex text handed to the caller still holds the secret.
    sodium_memzero(bytes.data(), bytes.size());
    return token;
}

// Two empty texts match, so a caller must not pass an empty stored token.
bool api_token_matches(std::string_view presented, std::string_view stored) {
    if (presented.size() != stored.size()) return false;
    unsigned char acc = 0;
    // volatile keeps the compiler from ending the loop at the first difference.
    for (std::size_t i = 0; i < presented.size(); ++i) {
        const volatile unsigned char a = static_cast<unsigned char>(presented[i]);
        const volatile unsigned char b = static_cast<unsigned char>(stored[i]);
        // Differing bits accumulate and are never cleared: 'a' against 'c' (0x61 ^ 0x63) leaves
        // 0x02, whatever follows.
        acc = static_cast<unsigned char>(acc | (a ^ b));
    }
    return acc == 0;
}

IoResult<void> info_set_session_id(const Path& dir, std::string_view session_id,
                                   std::chrono::milliseconds wait) {
    auto lock = info_lock_within(dir, wait);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // Read only once the lock is held, and kept under it until the write returns; a record read
    // earlier could overwrite another lock holder's change.
    auto record = info_read(dir);
    if (!record)
        return std::unexpected(
            IoError::with_text(std::errc::no_such_file_or_directory, "info.json absent or unreadable"));
    record->session_id = std::string(session_id);
    return info_write_unlocked(dir, *record);
}

}  // namespace vyn::store
