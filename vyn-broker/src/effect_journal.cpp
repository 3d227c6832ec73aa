#include "vyn/broker/effect_journal.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "vyn/proto/record_codec.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/proto/decimal.hpp"

namespace vyn::broker {

namespace {

constexpr std::array kind_words{
    std::pair{EffectKind::Pty, std::string_view("pty")},
    std::pair{EffectKind::Spool, std::string_view("spool")},
    std::pair{EffectKind::Registry, std::string_view("registry")},
    std::pair{EffectKind::NetDial, std::string_view("net-dial")},
    std::pair{EffectKind::NetSend, std::string_view("net-send")},
};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string_view> split_whitespace(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ascii_space(line[i]))
            ++i;
        std::size_t start = i;
        while (i < line.size() && !is_ascii_space(line[i]))
            ++i;
        if (i > start) pieces.push_back(line.substr(start, i - start));
    }
    return pieces;
}

std::string key_text(const EffectKey& key) {
    return fmt::format("{} {} {}", key.scope, minter_word(key.minter), key.op_id);
}

}  // namespace

std::string_view effect_kind_word(EffectKind kind) {
    for (auto [k, w] : kind_words)
        if (k == kind) return w;
    return "pty";
}

bool effect_kind_durable(EffectKind kind) {
    return kind != EffectKind::Pty;
}

std::string_view minter_word(Minter minter) {
    return proto::enum_word(minter);
}

std::optional<Minter> minter_parse_word(std::string_view word) {
    return proto::enum_from_word<Minter>(word);
}

std::size_t EffectKeyHash::operator()(const EffectKey& key) const noexcept {
    std::size_t h = std::hash<std::uint64_t>{}(key.op_id);
    h ^= std::hash<std::uint64_t>{}(key.scope) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= static_cast<std::size_t>(key.minter) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

std::optional<std::pair<bool, EffectKey>> effect_line_parse(std::string_view line) {
    // The file is written in ASCII: a line that is not even UTF-8 is damage, and
    // damage is skipped like any other line that does not parse.
    if (!proto::is_valid_utf8(line)) return std::nullopt;
    auto pieces = split_whitespace(line);
    if (pieces.size() < 3) return std::nullopt;
    bool done;
    if (pieces[0] == "PENDING")
        done = false;
    else if (pieces[0] == "DONE")
        done = true;
    else
        return std::nullopt;
    auto scope = proto::decimal_u64(pieces[1]);
    if (!scope) return std::nullopt;
    if (auto op = proto::decimal_u64(pieces[2])) return std::pair{done, EffectKey{*scope, Minter::Legacy, *op}};
    auto minter = minter_parse_word(pieces[2]);
    if (!minter || pieces.size() < 4) return std::nullopt;
    auto op = proto::decimal_u64(pieces[3]);
    if (!op) return std::nullopt;
    return std::pair{done, EffectKey{*scope, *minter, *op}};
}

namespace {

// The whole file, or "" when there is none yet.
std::expected<std::string, std::error_code> journal_text(const std::filesystem::path& path) {
    auto fd = sys::open_read(path);
    if (!fd) {
        if (fd.error() == std::errc::no_such_file_or_directory) return std::string();
        return std::unexpected(fd.error());
    }
    return sys::read_all(*fd);
}

EffectJournalSets replay_text(std::string_view rest) {
    EffectJournalSets sets;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // Every line is written with its "\n"; a last line without one was torn by
        // a crash mid-write, and its digits may name another key ("DONE 0 pump 47"
        // from "... 4711"), so it is not read.
        if (nl == std::string_view::npos) break;
        auto line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        auto parsed = effect_line_parse(line);
        if (!parsed) continue;
        auto& [done, key] = *parsed;
        if (done) {
            sets.pending.erase(key);
            sets.done.insert(key);
        } else if (!sets.done.contains(key)) {
            sets.pending.insert(key);
        }
    }
    return sets;
}

}  // namespace

std::expected<EffectJournalSets, std::error_code> effect_journal_replay(const std::filesystem::path& path) {
    auto text = journal_text(path);
    if (!text) return std::unexpected(text.error());
    return replay_text(*text);
}

std::expected<std::unique_ptr<EffectJournal>, std::error_code> effect_journal_open(
    const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        if (auto made = sys::create_dirs(path.parent_path(), 0700); !made)
            return std::unexpected(made.error());
    }
    auto text = journal_text(path);
    if (!text) return std::unexpected(text.error());
    auto sets = replay_text(*text);
    auto file = sys::open_append(path, 0600);
    if (!file) return std::unexpected(file.error());
    // A torn last line would swallow the next line written after it: end it first.
    if (!text->empty() && text->back() != '\n') {
        if (auto ended = sys::write_all(*file, "\n"); !ended) return std::unexpected(ended.error());
    }
    auto journal = std::make_unique<EffectJournal>();
    journal->path_ = path;
    journal->done_ = std::move(sets.done);
    journal->pending_ = std::move(sets.pending);
    journal->file_ = std::move(*file);
    return journal;
}

std::expected<void, std::string> EffectJournal::write_line(const std::string& line) {
    auto fail = [&](std::error_code ec) {
        return std::unexpected(
            fmt::format("effect journal {}: write failed: {}", path_.string(), ec.message()));
    };
    if (auto w = sys::write_all(file_, line + "\n"); !w) return fail(w.error());
    if (auto s = sys::sync(file_); !s) return fail(s.error());
    return {};
}

std::expected<bool, std::string> EffectJournal::run_once(const EffectKey& key, EffectKind kind,
                                                         const Effect& effect) {
    std::unique_lock lock(mu_);
    // Connections run on their own threads: a repeat of a key that is running now
    // waits for that run instead of running the effect a second time.
    settled_.wait(lock, [&] { return !in_flight_.contains(key); });
    if (done_.contains(key)) return true;
    bool durable = effect_kind_durable(kind);
    if (durable) {
        if (auto w = write_line(fmt::format("PENDING {} {}", key_text(key), effect_kind_word(kind))); !w)
            return std::unexpected(w.error());
    }
    pending_.insert(key);
    in_flight_.insert(key);
    lock.unlock();

    std::expected<void, std::string> outcome;
    try {
        outcome = effect();
    } catch (...) {
        lock.lock();
        in_flight_.erase(key);
        settled_.notify_all();
        throw;
    }

    lock.lock();
    in_flight_.erase(key);
    settled_.notify_all();
    if (!outcome) return std::unexpected(outcome.error());
    // The effect happened: this process must never run it again, even when the
    // DONE line cannot be written (the file then still shows it pending).
    pending_.erase(key);
    done_.insert(key);
    if (durable) {
        if (auto w = write_line(fmt::format("DONE {}", key_text(key))); !w) {
            pending_.insert(key);
            return std::unexpected(w.error());
        }
    }
    return false;
}

bool EffectJournal::is_done(const EffectKey& key) const {
    std::lock_guard lock(mu_);
    return done_.contains(key);
}

bool EffectJournal::is_pending(const EffectKey& key) const {
    std::lock_guard lock(mu_);
    return pending_.contains(key);
}

bool effect_is_stale_op(std::string_view error) {
    return error.find("no longer held") != std::string_view::npos;
}

}  // namespace vyn::broker
