// The answer of a cross-node send, shared by the cross-node member that
// makes it (wansend/wan_send.hpp) and the send path that words it
// (send/send.hpp), so neither includes the other.
#pragma once

#include <string>

namespace vyn::cli {

// The cross-node leg's answer.
struct WanSendOutcome {
    enum class Kind {
        Delivered,
        Refused,
        NoPerch,
        Unconfirmed,
        PeerSilent,
        Ambiguous,
        NotRemote,
        Excluded,
        Failed,
        Parked  // taken in part and stopped there, kept never to be typed again
    };
    Kind kind = Kind::NotRemote;
    std::string node;  // Delivered, Refused, NoPerch, Unconfirmed, PeerSilent
    std::string word;  // Delivered: "delivered", "spooled" or "duplicate"
    std::string text;  // Ambiguous, Failed; Parked: the receiver's reason
    // PeerSilent: the node's transport never acknowledged the message (it
    // went out, and nothing is known to have taken it).
    bool unacknowledged = false;
    std::string warning{};  // a line told before the outcome's own, when not empty
};

}  // namespace vyn::cli
