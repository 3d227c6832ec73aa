#include "vyn/broker/session/input_receipts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "vyn/broker/admit_ticket.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::broker {

namespace {

constexpr std::string_view opening_marks = "\"'`([{<";
constexpr std::string_view closing_marks = "\"'`)]}>,;:!?";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_drive_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool quotes_absolute_path(std::string_view word) {
    if (word.size() > 2 && word.starts_with("~/")) return true;
    if (word.size() > 1 && word.front() == '/') return true;
    return word.size() > 3 && is_drive_letter(word[0]) && word[1] == ':' &&
           (word[2] == '\\' || word[2] == '/');
}

// A version-4 UUID in its hyphenated form: the controller echoes it, so it
// must be hard to guess and plain to read back.
std::string receipt_id_random() {
    std::array<std::byte, 16> bytes{};
    random_fill(bytes);
    bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};
    bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};
    const std::string hex =
        proto::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The link is written where the agent reads it, one per line: only a plain
// http(s) address of bounded length, with no blank or control byte, is kept.
bool served_link_plain(std::string_view url) {
    if (url.size() > proto::limits::input_path_url_bytes) return false;
    if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
    return std::none_of(url.begin(), url.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
    });
}

// A controller's reason goes into one log line: control bytes are shown as '?'
// and the text is cut at its bound, so it can neither forge nor flood lines.
std::string reason_for_log(std::string_view reason) {
    std::size_t keep = std::min(reason.size(), proto::limits::input_path_reason_bytes);
    // Never half a character: a cut inside one moves back to where it starts.
    if (keep < reason.size())
        while (keep > 0 && (static_cast<unsigned char>(reason[keep]) & 0xC0) == 0x80) --keep;
    std::string out(reason.substr(0, keep));
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = '?';
    }
    return out;
}

}  // namespace

std::vector<std::string> helper_lines_extract(std::string_view text, std::size_t limit) {
    std::vector<std::string> paths;
    std::size_t i = 0;
    while (i < text.size() && paths.size() < limit) {
        while (i < text.size() && is_blank(text[i]))
            ++i;
        std::size_t end = i;
        while (end < text.size() && !is_blank(text[end]))
            ++end;
        std::string_view word = text.substr(i, end - i);
        i = end;
        while (!word.empty() && opening_marks.find(word.front()) != std::string_view::npos)
            word.remove_prefix(1);
        while (!word.empty() &&
               (closing_marks.find(word.back()) != std::string_view::npos || word.back() == '.'))
            word.remove_suffix(1);
        if (!quotes_absolute_path(word)) continue;
        if (std::find(paths.begin(), paths.end(), word) == paths.end()) paths.emplace_back(word);
    }
    return paths;
}

InputPathRequest input_path_request(const InputReceipt& receipt) {
    return InputPathRequest{receipt.id, receipt.session, receipt.paths, receipt.received_at_ms};
}

InputReceiptStore::InputReceiptStore(IdSource ids)
    : ids_(ids ? std::move(ids) : IdSource(receipt_id_random)) {}

std::expected<std::optional<InputReceipt>, std::string> InputReceiptStore::mint(
    std::string_view session, std::string_view payload, std::string_view helper_target,
    std::uint64_t controller_conn, std::uint64_t now_ms) {
    std::lock_guard lock(mu_);
    std::erase_if(receipts_, [&](const InputReceipt& r) { return r.expires_at_ms <= now_ms; });
    for (const auto& r : receipts_)
        if (r.session == session && r.payload == payload) return std::optional<InputReceipt>();
    auto paths = helper_lines_extract(payload, input_receipt_path_limit);
    if (paths.empty()) return std::unexpected(std::string(receipt_no_absolute_path));
    const auto unanswered =
        std::count_if(receipts_.begin(), receipts_.end(), [](const InputReceipt& r) { return !r.answered; });
    if (receipts_.size() >= input_receipt_capacity ||
        static_cast<std::size_t>(unanswered) >= input_receipt_unanswered_capacity)
        return std::unexpected(std::string(receipt_capacity_reached));
    InputReceipt receipt;
    receipt.id = ids_();
    receipt.session = std::string(session);
    receipt.paths = std::move(paths);
    receipt.received_at_ms = now_ms;
    receipt.expires_at_ms = now_ms + input_receipt_lifetime_ms;
    receipt.helper_target = std::string(helper_target);
    receipt.controller_conn = controller_conn;
    receipt.payload = std::string(payload);
    receipts_.push_back(receipt);
    return std::optional<InputReceipt>(std::move(receipt));
}

void InputReceiptStore::remove(std::string_view id) {
    std::lock_guard lock(mu_);
    std::erase_if(receipts_, [&](const InputReceipt& r) { return r.id == id; });
}

bool InputReceiptStore::remove_unanswered(std::string_view id) {
    std::lock_guard lock(mu_);
    return std::erase_if(receipts_, [&](const InputReceipt& r) { return r.id == id && !r.answered; }) > 0;
}

bool InputReceiptStore::holds(std::string_view id) const {
    std::lock_guard lock(mu_);
    return std::any_of(receipts_.begin(), receipts_.end(), [&](const InputReceipt& r) { return r.id == id; });
}

std::expected<InputReceiptResolution, std::string> InputReceiptStore::resolve(
    std::string_view id, const std::vector<wire::InputPathResult>& results, std::uint64_t conn_id, std::uint64_t now_ms) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(receipts_.begin(), receipts_.end(), [&](const InputReceipt& r) { return r.id == id; });
    if (it == receipts_.end()) return std::unexpected(std::string(receipt_unknown));
    InputReceipt& receipt = *it;
    if (conn_id != receipt.controller_conn) return std::unexpected(std::string(receipt_wrong_connection));
    const std::uint64_t bound = saturating_add(receipt.received_at_ms, input_receipt_lifetime_ms);
    const std::uint64_t waited = now_ms > receipt.received_at_ms ? now_ms - receipt.received_at_ms : 0;
    const auto reply_window = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(input_receipt_reply_deadline).count());
    if (receipt.answered || now_ms >= bound || waited >= reply_window)
        return std::unexpected(std::string(receipt_closed));
    if (results.size() != receipt.paths.size() ||
        !std::equal(results.begin(), results.end(), receipt.paths.begin(),
                    [](const wire::InputPathResult& result, const std::string& path) { return result.path == path; }))
        return std::unexpected(std::string(receipt_paths_differ));
    for (const auto& result : results)
        if (const auto* registered = std::get_if<wire::input_path::Registered>(&result.outcome))
            if (registered->expires_at_ms <= now_ms || registered->expires_at_ms > bound)
                return std::unexpected(std::string(receipt_lifetime_outside));

    InputReceiptResolution out;
    for (const auto& result : results) {
        std::visit(
            [&](const auto& outcome) {
                using O = std::decay_t<decltype(outcome)>;
                if constexpr (std::is_same_v<O, wire::input_path::Registered>) {
                    if (served_link_plain(outcome.url))
                        out.records.push_back(store::HelperLine{receipt.id, result.path, outcome.url, now_ms});
                    else
                        out.declined.push_back(fmt::format("path={} reason={}", result.path, receipt_link_refused));
                } else if constexpr (std::is_same_v<O, wire::input_path::Declined>) {
                    out.declined.push_back(fmt::format("path={} reason={}", result.path, reason_for_log(outcome.reason)));
                } else if constexpr (std::is_same_v<O, wire::input_path::Unanswered>) {
                    out.declined.push_back(fmt::format("path={} outcome=unanswered reason={}", result.path,
                                                       reason_for_log(outcome.reason)));
                }
            },
            result.outcome);
    }
    receipt.answered = true;
    return out;
}

std::expected<InputReceiptResolution, std::string> input_receipt_resolve(InputReceiptStore& store,
                                                                        std::string_view receipt_id,
                                                                        const std::vector<wire::InputPathResult>& results,
                                                                        std::uint64_t conn_id, std::uint64_t now_ms) {
    return store.resolve(receipt_id, results, conn_id, now_ms);
}

std::size_t InputReceiptStore::size() const {
    std::lock_guard lock(mu_);
    return receipts_.size();
}

void receipt_watch(InputReceiptStore& store, const std::string& receipt_id, const std::string& endpoint,
                   const std::function<void()>& wait, const LineSink& sink) {
    wait();
    if (!store.remove_unanswered(receipt_id)) return;
    const std::string line = fmt::format(
        "HELPER_SERVE_FOR: target={} receipt={} outcome=unanswered reason=controller reply deadline",
        endpoint, receipt_id);
    sink_line(sink, line);
}

}  // namespace vyn::broker
