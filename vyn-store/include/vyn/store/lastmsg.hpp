// The two last-message records of an endpoint ("last-msg-in.json" and
// "last-msg-out.json"): time, peer and a ten-word excerpt of the most recent
// message received and sent. Written by the brain's io bus, read by the
// now-signal briefing. Last writer wins; the atomic write keeps each whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

enum class LastMsgDirection { Out, In };

struct LastMsg {
    std::uint64_t at_ms = 0;
    std::optional<std::string> peer;
    std::string excerpt;
    bool truncated = false;
    bool operator==(const LastMsg&) const = default;
};

inline constexpr std::size_t excerpt_words = 10;

std::string_view lastmsg_direction_word(LastMsgDirection direction);  // "sent", "received"
Path lastmsg_path(const Path& dir, LastMsgDirection direction);
IoResult<void> lastmsg_record(const Path& dir, LastMsgDirection direction,
                              const std::optional<std::string>& peer, std::string_view text,
                              std::uint64_t at_ms);
std::optional<LastMsg> lastmsg_read(const Path& dir, LastMsgDirection direction);
// The first ten words of a "msg" EVENT's body or of any other text, and whether there were more.
std::pair<std::string, bool> message_excerpt(std::string_view text);

}  // namespace vyn::store

template <>
struct vyn::proto::Codec<vyn::store::LastMsg> {
    using R = vyn::store::LastMsg;
    static constexpr auto fields = std::tuple{
        field("at_ms", &R::at_ms, always, required),
        field("peer", &R::peer, omitted, default_none),
        field("excerpt", &R::excerpt, always, required),
        field("truncated", &R::truncated, always, default_empty),
    };
};
