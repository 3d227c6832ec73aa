#pragma once
// The broker's effect journal: a stamped request (op id + minter) that acts on the
// world is applied at most once, also across broker restarts for the kinds kept in
// `daemon-effects.log`. The broker opens it at bind and shares it between its
// connection threads.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "vyn/sys/fd.hpp"
#include "vyn/wire/op_words.hpp"

namespace vyn::broker {

// The broker speaks the wire's frames and records throughout.
using namespace vyn::wire;

inline constexpr std::string_view effect_journal_file_name = "daemon-effects.log";

// In this order; every kind but `Pty` is durable (written to the file).
enum class EffectKind { Pty, Spool, Registry, NetDial, NetSend };

std::string_view effect_kind_word(EffectKind kind);  // "pty", "spool", "registry", "net-dial", "net-send"
bool effect_kind_durable(EffectKind kind);
std::string_view minter_word(Minter minter);  // "legacy", "cli", "pump", "rc", "shell", "wake"
std::optional<Minter> minter_parse_word(std::string_view word);

// Equal when all three parts are: one op id under two minters names two operations.
struct EffectKey {
    std::uint64_t scope = 0;  // the session id for "input", 0 for the network requests
    Minter minter = Minter::Legacy;
    std::uint64_t op_id = 0;
    bool operator==(const EffectKey&) const = default;
};

struct EffectKeyHash {
    std::size_t operator()(const EffectKey& key) const noexcept;
};
using EffectKeySet = std::unordered_set<EffectKey, EffectKeyHash>;

struct EffectJournalSets {
    EffectKeySet done;
    EffectKeySet pending;
};

// The key a journal line names, or none for a line that is skipped.
std::optional<std::pair<bool /*done*/, EffectKey>> effect_line_parse(std::string_view line);

// Reads the file back. A missing file gives two empty sets; lines that do not
// parse (not valid UTF-8, torn, unknown) are skipped; only I/O errors fail.
std::expected<EffectJournalSets, std::error_code> effect_journal_replay(const std::filesystem::path& path);

// The effect a stamped request runs: success, or the request's failure text.
using Effect = std::function<std::expected<void, std::string>()>;

class EffectJournal {
  public:
    EffectJournal() = default;
    EffectJournal(const EffectJournal&) = delete;
    EffectJournal& operator=(const EffectJournal&) = delete;

    // Runs `effect` unless the key is done. True: already applied, not run now.
    // A repeat that arrives while the same key runs on another thread waits for
    // that run's outcome: done answers true, a failure lets the repeat run.
    std::expected<bool, std::string> run_once(const EffectKey& key, EffectKind kind, const Effect& effect);

    const std::filesystem::path& path() const { return path_; }
    bool is_done(const EffectKey& key) const;
    bool is_pending(const EffectKey& key) const;

  private:
    friend std::expected<std::unique_ptr<EffectJournal>, std::error_code> effect_journal_open(
        const std::filesystem::path& path);
    std::expected<void, std::string> write_line(const std::string& line);

    std::filesystem::path path_;
    mutable std::mutex mu_;
    std::condition_variable settled_;
    EffectKeySet done_;
    EffectKeySet pending_;    // started and not recorded done, replayed ones included
    EffectKeySet in_flight_;  // running now in this process
    sys::Fd file_;
};

// Creates the parent directory, replays the file and opens it for appending.
std::expected<std::unique_ptr<EffectJournal>, std::error_code> effect_journal_open(
    const std::filesystem::path& path);

// True when the failure says a repeated stamp's connection or stream was lost.
bool effect_is_stale_op(std::string_view error);

inline constexpr std::string_view net_dial_replay_error =
    "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh "
    "op_id";
inline constexpr std::string_view stream_open_replay_error =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh "
    "op_id";

// Runs `attempt` with a freshly minted stamp; on a stale-op failure, once more
// with a second stamp. A second stale failure becomes
// "the connection to the target was reset during the request; try again".
template <class T>
std::expected<T, std::string> effect_retry_fresh_op(
    const std::function<std::expected<OpStamp, std::string>()>& mint,
    const std::function<std::expected<T, std::string>(OpStamp)>& attempt) {
    auto first = mint();
    if (!first) return std::unexpected(first.error());
    auto outcome = attempt(*first);
    if (outcome || !effect_is_stale_op(outcome.error())) return outcome;
    auto second = mint();
    if (!second) return std::unexpected(second.error());
    outcome = attempt(*second);
    if (!outcome && effect_is_stale_op(outcome.error()))
        return std::unexpected(
            std::string("the connection to the target was reset during the request; try again"));
    return outcome;
}

}  // namespace vyn::broker
