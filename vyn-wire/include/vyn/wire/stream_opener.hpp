#pragma once
// The opener of a peer stream: its first line, which tells the brain what kind
// of stream it is without reading the stream from its start. The network host
// feeds it every chunk it receives on the stream, in order; the broker answers
// "net-stream-opener" from it. The line feed is not part of the opener, an
// empty first line is an empty opener (not none), and a first line longer than
// `proto::limits::stream_opener_bytes` never becomes one. Pinning copies what
// it keeps: the chunks are still numbered and held for replay as usual.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::wire {

class StreamOpener {
  public:
    // The next received chunk. Once the opener is pinned, or can never be,
    // chunks are passed over at no cost.
    void feed(std::string_view chunk);
    // The pinned opener; none while its line feed has not arrived, and for good
    // once the first line has outgrown the bound.
    std::optional<std::string_view> opener() const;

  private:
    enum class State : std::uint8_t { Collecting, Pinned, Never };
    State state_ = State::Collecting;
    std::string line_;  // the first line so far; the opener once pinned
};

}  // namespace vyn::wire
