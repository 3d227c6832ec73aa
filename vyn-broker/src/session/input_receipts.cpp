#include "vyn/broker/session/input_receipts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "vyn/broker/admit_ticket.hpp"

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

std::string receipt_id_random() {
    std::array<std::byte, 16> bytes{};
    random_fill(bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::byte b : bytes) {
        auto v = std::to_integer<unsigned>(b);
        out += digits[v >> 4];
        out += digits[v & 0xF];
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
