#pragma once
// Two small enumerations the broker-socket records share with their neighbours:
// who minted an operation id (`Minter`, also the key of the effect journal, and
// with the id itself an `OpStamp`) and
// what an attaching party asks for (`AttachIntent`, also the intent of the
// attach protocol's request). Both travel as bare words. Their words are given
// without the codec itself, so the headers of peer records can name them cheaply.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace vyn::wire {

// In declaration order, which is also the order of their words.
enum class Minter { Legacy, Cli, Pump, Rc, Shell, Wake };

// An operation id and who minted it: a repeat of the request with the same stamp
// is applied at most once.
struct OpStamp {
    std::uint64_t op_id = 0;
    Minter minter = Minter::Legacy;
};

enum class AttachIntent { Viewer, Control, Take };

// A record that leaves the intent out means "control".
inline constexpr AttachIntent default_attach_intent = AttachIntent::Control;

}  // namespace vyn::wire

namespace vyn::proto {

// Declared in record_codec.hpp, which this header leaves out.
template <class E>
struct EnumWords;

template <>
struct EnumWords<wire::Minter> {
    using M = wire::Minter;
    static constexpr std::array words{
        std::pair{M::Legacy, std::string_view("legacy")}, std::pair{M::Cli, std::string_view("cli")},
        std::pair{M::Pump, std::string_view("pump")},     std::pair{M::Rc, std::string_view("rc")},
        std::pair{M::Shell, std::string_view("shell")},   std::pair{M::Wake, std::string_view("wake")},
    };
};

template <>
struct EnumWords<wire::AttachIntent> {
    using I = wire::AttachIntent;
    static constexpr std::array words{
        std::pair{I::Viewer, std::string_view("viewer")},
        std::pair{I::Control, std::string_view("control")},
        std::pair{I::Take, std::string_view("take")},
    };
};

}  // namespace vyn::proto
