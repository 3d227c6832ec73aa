#pragma once
// Input receipts: when a person on another node types a turn that quotes
// absolute paths, the broker records a receipt for it and asks that person's
// controller to serve the paths. The store is one per hosted session, shared
// and locked; a watcher drops a receipt its controller never answers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/broker/broker_conn.hpp"
#include "vyn/store/helperline/helper_fetch.hpp"
#include "vyn/wire/input_path_records.hpp"

namespace vyn::broker {

inline constexpr std::size_t input_receipt_path_limit = 5;
inline constexpr std::size_t input_receipt_capacity = 4096;
inline constexpr std::size_t input_receipt_unanswered_capacity = 64;
inline constexpr std::uint64_t input_receipt_lifetime_ms = 86'400'000;
inline constexpr std::chrono::seconds input_receipt_reply_deadline{10};

inline constexpr std::string_view receipt_no_absolute_path = "payload quoted no absolute path";
inline constexpr std::string_view receipt_capacity_reached = "input receipt capacity reached";

// Why a controller's reply is refused; the receipt stays as it was.
inline constexpr std::string_view receipt_no_live_session = "reply has no live broker-session receipt";
inline constexpr std::string_view receipt_unknown = "unknown input receipt";
inline constexpr std::string_view receipt_wrong_connection = "reply is not from the receipt-bound controller connection";
inline constexpr std::string_view receipt_closed = "input receipt already answered or past its reply bound";
inline constexpr std::string_view receipt_paths_differ = "reply paths differ from the receipt";
inline constexpr std::string_view receipt_lifetime_outside = "reply reference lifetime is outside the receipt bound";
// A registered link that is not a plain http(s) address is not filed.
inline constexpr std::string_view receipt_link_refused = "reply link is not a plain http address";

// The distinct absolute paths a text quotes ("~/…", "/…", or a drive path such
// as C:\… or C:/…), trailing dots removed, in order of appearance, at most `limit`.
std::vector<std::string> helper_lines_extract(std::string_view text, std::size_t limit);

struct InputReceipt {
    std::string id;
    std::string session;
    std::vector<std::string> paths;
    std::uint64_t received_at_ms = 0;
    std::uint64_t expires_at_ms = 0;
    // The node asked to serve the paths and the connection whose reply counts.
    std::string helper_target;
    std::uint64_t controller_conn = 0;
    bool answered = false;
    // The report it was minted for: one report, one receipt.
    std::string payload;
};

// The "user-input-paths" record of a receipt.
wire::InputPathRequest input_path_request(const InputReceipt& receipt);

// An accepted reply: the helper records to file for the endpoint, in order,
// and one line text per declined or unanswered path.
struct InputReceiptResolution {
    std::vector<store::HelperLine> records;
    std::vector<std::string> declined;
};

class InputReceiptStore {
  public:
    using IdSource = std::function<std::string()>;
    // Ids come from the cryptographic random source unless a test passes its own.
    explicit InputReceiptStore(IdSource ids = {});

    // None when this report already holds a receipt; a refusal text when the
    // payload quotes no absolute path or the store is full.
    std::expected<std::optional<InputReceipt>, std::string> mint(std::string_view session,
                                                                 std::string_view payload,
                                                                 std::string_view helper_target,
                                                                 std::uint64_t controller_conn,
                                                                 std::uint64_t now_ms);
    void remove(std::string_view id);
    // Drops the receipt when it is still unanswered; true when it did.
    bool remove_unanswered(std::string_view id);
    bool holds(std::string_view id) const;
    // Checks a reply against its receipt, in order: known, from the bound
    // connection, still open, the same paths, every reference within the
    // receipt's day. Only an accepted reply closes the receipt.
    std::expected<InputReceiptResolution, std::string> resolve(std::string_view id,
                                                               const std::vector<wire::InputPathResult>& results,
                                                               std::uint64_t conn_id, std::uint64_t now_ms);
    std::size_t size() const;

  private:
    IdSource ids_;
    mutable std::mutex mu_;
    std::vector<InputReceipt> receipts_;
};

std::expected<InputReceiptResolution, std::string> input_receipt_resolve(InputReceiptStore& store,
                                                                        std::string_view receipt_id,
                                                                        const std::vector<wire::InputPathResult>& results,
                                                                        std::uint64_t conn_id, std::uint64_t now_ms);

// The watcher of one receipt (its own detached thread in the broker): after the
// reply deadline an unanswered receipt is removed and the unanswered line written.
void receipt_watch(InputReceiptStore& store, const std::string& receipt_id, const std::string& endpoint,
                   const std::function<void()>& wait, const LineSink& sink);

}  // namespace vyn::broker
