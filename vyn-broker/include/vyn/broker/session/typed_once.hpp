#pragma once
// Which messages, by their id, this broker has typed into a hosted session or
// is typing now. One message can reach the broker more than once: a sender's
// request that waited in the listen backlog while accepts paused is served
// after the sender gave up and stored the message, and the drain that takes
// the stored row brings it again (or brings it twice, when its own first
// request waited the same way). Each of them asks here before it types, so a
// message is typed once whichever request brings it first.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vyn::broker {

class TypedOnce {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Seen {
        Fresh,   // not typed here: the caller types it, and settles its claim
        Typed,   // typed whole, or typed in part and parked: never typed again
        Held,    // still being typed, kept in spool row `row` meanwhile
        Busy,    // another request was typing it still when the wait ended
    };
    struct Look {
        Seen seen = Seen::Fresh;
        std::int64_t row = 0;  // Held only
    };

    // Remembers `proto::limits::typed_once_ids` settled messages.
    TypedOnce();
    explicit TypedOnce(std::size_t remembered);

    // What became of the message `id` for `endpoint`. While another request
    // types it, waits until `until` for its outcome. A message held in row R
    // is Fresh again for a drain that brings R itself: the typing ended with
    // nothing typed and the row waits again (a held row is never claimed).
    Look claim(std::string_view endpoint, std::string_view id, std::optional<std::int64_t> row,
               Clock::time_point until);
    // The claimant's outcome: typed (or parked), held in `row`, or nothing of
    // it typed, when another request may type it.
    void typed(std::string_view endpoint, std::string_view id);
    void held(std::string_view endpoint, std::string_view id, std::int64_t row);
    void released(std::string_view endpoint, std::string_view id);

    std::size_t remembered_now() const;

  private:
    enum class State { Typing, Typed, Held };
    struct Entry {
        State state = State::Typing;
        std::int64_t row = 0;
        std::uint64_t settled = 0;  // its turn in `order_`, once settled
    };
    void settle(const std::string& key, State state, std::int64_t row);

    const std::size_t remembered_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<std::string, Entry> entries_;
    // Settled keys, oldest first, with the turn each was settled in: past the
    // bound the oldest is forgotten (a key settled again has a later turn).
    std::deque<std::pair<std::string, std::uint64_t>> order_;
    std::uint64_t turn_ = 0;
};

// The id a message's event carries ("msg-id"); none for a message without one
// or with one longer than any id this node deals.
std::optional<std::string> typed_once_id(std::string_view message);

// What the record knows a message by. The id is chosen by whoever sends it (a
// peer node picks its own), so it alone would let one sender's message stand
// for another's: the key adds a digest of the sender it names and of all it
// says (its attributes, advisory ones aside, and its text), and only the same
// message from the same sender is a copy. Two requests that bring one message
// (a sender's, and the drain of the row it stored) carry the same of these;
// what the receiving side adds to show it (`mnemonics-json`, `trust-warning`)
// may differ between them and is left out.
struct TypedOnceKey {
    std::string id;   // the message's id, for the log
    std::string key;  // what the record is keyed by (with the endpoint)
};
std::optional<TypedOnceKey> typed_once_key(std::string_view message);

// The size of the message's id when it is longer than the record keeps
// (`typed_once_id_bytes`): such a message could not be known again, so a copy
// of it would be typed twice; none for any other message.
std::optional<std::size_t> typed_once_id_overlong(std::string_view message);

// One request's claim: released (typeable again) when it ends unsettled.
class TypingClaim {
  public:
    TypingClaim() = default;
    TypingClaim(TypedOnce& once, std::string endpoint, std::string id)
        : once_(&once), endpoint_(std::move(endpoint)), id_(std::move(id)) {}
    TypingClaim(const TypingClaim&) = delete;
    TypingClaim& operator=(const TypingClaim&) = delete;
    ~TypingClaim() {
        if (once_) once_->released(endpoint_, id_);
    }
    void typed() {
        if (once_) once_->typed(endpoint_, id_);
        once_ = nullptr;
    }
    void held(std::int64_t row) {
        if (once_) once_->held(endpoint_, id_, row);
        once_ = nullptr;
    }

  private:
    TypedOnce* once_ = nullptr;
    std::string endpoint_;
    std::string id_;
};

}  // namespace vyn::broker
