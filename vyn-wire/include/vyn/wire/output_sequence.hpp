#pragma once
// The client's check of a session's output numbering. Chunks are numbered per
// session from 0; a repaint carries the number of the latest chunk it covers and
// may jump ahead. The brain's client reports a gap as an error; the attach host,
// which relays whatever is current, only drops what it has already passed on.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>

namespace vyn::wire {

struct OutputGap {
    std::uint64_t got = 0;
    std::uint64_t want = 0;
    std::string text() const;  // "output gap: got seq 5 want 3"
};

class OutputSequence {
  public:
    enum class Mode {
        Strict,   // a plain chunk above the expectation is a gap
        Lenient,  // every chunk at or above the expectation is delivered
    };
    enum class Verdict { Deliver, Drop };

    explicit OutputSequence(Mode mode = Mode::Strict) : mode_(mode) {}

    // The next number expected from the session, set when it is subscribed to
    // (or from a listed resume point).
    void expect(std::uint64_t session_id, std::uint64_t next_seq);
    // Unsets the expectation: the next chunk's number is taken as it comes.
    void forget(std::uint64_t session_id);
    std::optional<std::uint64_t> expected(std::uint64_t session_id) const;

    // Judges one chunk and moves the expectation past a delivered one.
    std::expected<Verdict, OutputGap> accept(std::uint64_t session_id, std::uint64_t seq, bool sync);

  private:
    Mode mode_;
    std::unordered_map<std::uint64_t, std::uint64_t> next_;
};

}  // namespace vyn::wire
