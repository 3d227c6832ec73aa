#include "vyn/wire/output_sequence.hpp"

#include <fmt/format.h>

namespace vyn::wire {

std::string OutputGap::text() const {
    return fmt::format("output gap: got seq {} want {}", got, want);
}

void OutputSequence::expect(std::uint64_t session_id, std::uint64_t next_seq) {
    next_[session_id] = next_seq;
}

void OutputSequence::forget(std::uint64_t session_id) {
    next_.erase(session_id);
}

std::optional<std::uint64_t> OutputSequence::expected(std::uint64_t session_id) const {
    auto it = next_.find(session_id);
    if (it == next_.end()) return std::nullopt;
    return it->second;
}

std::expected<OutputSequence::Verdict, OutputGap> OutputSequence::accept(std::uint64_t session_id,
                                                                         std::uint64_t seq, bool sync) {
    // Without an expectation the first chunk's number is taken as it comes.
    std::uint64_t& want = next_.try_emplace(session_id, seq).first->second;
    if (seq < want) return Verdict::Drop;
    if (seq > want && !sync && mode_ == Mode::Strict) {
        return std::unexpected(OutputGap{seq, want});
    }
    // The live-only subscription asks from the largest number: nothing follows
    // it, so the expectation stays there rather than wrapping to 0.
    want = seq == UINT64_MAX ? seq : seq + 1;
    return Verdict::Deliver;
}

}  // namespace vyn::wire
