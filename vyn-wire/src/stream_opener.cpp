#include "vyn/wire/stream_opener.hpp"

#include "vyn/proto/limits.hpp"

namespace vyn::wire {

void StreamOpener::feed(std::string_view chunk) {
    if (state_ != State::Collecting) return;
    const auto line_feed = chunk.find('\n');
    const std::string_view part = chunk.substr(0, line_feed);
    if (part.size() > proto::limits::stream_opener_bytes - line_.size()) {
        // Too long with or without its line feed: nothing more is kept for it.
        state_ = State::Never;
        std::string().swap(line_);
        return;
    }
    line_.append(part);
    if (line_feed != std::string_view::npos) state_ = State::Pinned;
}

std::optional<std::string_view> StreamOpener::opener() const {
    if (state_ != State::Pinned) return std::nullopt;
    return std::string_view(line_);
}

}  // namespace vyn::wire
