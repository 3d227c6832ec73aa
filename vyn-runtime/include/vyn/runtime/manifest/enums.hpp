#pragma once
// The thirteen enumerations of an adapter manifest: their words, the readers
// that take a word from a manifest, and the writer that gives the word back.
// A value is the position of its word (one byte holds it). Words are compared
// byte for byte: no case folding, no "-"/"_" equivalence, no numbers.
//
// A word may be written as a string, or as a table with exactly one key (the
// word) whose value is empty: `over_cap = "approve"`, `over_cap = { approve = {} }`
// and an empty `[shell.over_cap.approve]` are the same value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

enum class AdapterKind : std::uint8_t { Harness, Shell };
enum class SessionIdSource : std::uint8_t { PostSpawn, UuidInject };
enum class EnvDirection : std::uint8_t { Inject, Read };
enum class InjectMethod : std::uint8_t { Pty, Hook, Relay, Http };
enum class HistoryStrategy : std::uint8_t { Fetcher, LocateNormalize, Native };
enum class DigestStrategy : std::uint8_t { LocateNormalize, Fetcher };
enum class Broadcast : std::uint8_t { Subnet, SameNode, None };
enum class CommandReceipt : std::uint8_t { Http, Stdin, Relay };
enum class ShellApproval : std::uint8_t { None, Remembered, Always };
enum class OverCap : std::uint8_t { Reject, Approve };
enum class ServiceStart : std::uint8_t { Boot, Bind };
enum class UpdateAvenue : std::uint8_t { Delegated, FilePull, GhRelease };
enum class Transport : std::uint8_t { Https, Gh, Auto };

// An enumeration's name and its words in declaration order (the order of the
// values and of the list an unknown word is told).
template <class E>
struct EnumDecl;

#define VYN_MANIFEST_ENUM(E, ...)                                                           \
    template <>                                                                             \
    struct EnumDecl<E> {                                                                    \
        static constexpr std::string_view name = #E;                                        \
        static constexpr std::array words = std::to_array<std::string_view>({__VA_ARGS__}); \
    }

VYN_MANIFEST_ENUM(AdapterKind, "harness", "shell");
VYN_MANIFEST_ENUM(SessionIdSource, "post_spawn", "uuid_inject");
VYN_MANIFEST_ENUM(EnvDirection, "inject", "read");
VYN_MANIFEST_ENUM(InjectMethod, "pty", "hook", "relay", "http");
VYN_MANIFEST_ENUM(HistoryStrategy, "fetcher", "locate_normalize", "native");
VYN_MANIFEST_ENUM(DigestStrategy, "locate_normalize", "fetcher");
VYN_MANIFEST_ENUM(Broadcast, "subnet", "same-node", "none");
VYN_MANIFEST_ENUM(CommandReceipt, "http", "stdin", "relay");
VYN_MANIFEST_ENUM(ShellApproval, "none", "remembered", "always");
VYN_MANIFEST_ENUM(OverCap, "reject", "approve");
VYN_MANIFEST_ENUM(ServiceStart, "boot", "bind");
VYN_MANIFEST_ENUM(UpdateAvenue, "delegated", "file_pull", "gh_release");
VYN_MANIFEST_ENUM(Transport, "https", "gh", "auto");

#undef VYN_MANIFEST_ENUM

// The word of a value: what every writer (a TOML value, TOML text, JSON) puts
// down as a string, and what the readers give back the same value for.
template <class E>
constexpr std::string_view write_manifest_word(E value) {
    return EnumDecl<E>::words[std::to_underlying(value)];
}

// The capitalised names by which messages show the two consent settings.
constexpr std::string_view shell_approval_display(ShellApproval a) {
    constexpr std::array<std::string_view, 3> names{"None", "Remembered", "Always"};
    return names[std::to_underlying(a)];
}
constexpr std::string_view over_cap_display(OverCap o) {
    constexpr std::array<std::string_view, 2> names{"Reject", "Approve"};
    return names[std::to_underlying(o)];
}

// The untyped cores of the two readers below.
Read<std::size_t> match_word_position(std::string_view word, std::span<const std::string_view> words);
Read<std::size_t> read_word_position(const Value& v, std::span<const std::string_view> words);

// The value of an exactly equal word, or "unknown variant `<word>`, expected <list>".
template <class E>
Read<E> match_manifest_word(std::string_view word) {
    auto r = match_word_position(word, EnumDecl<E>::words);
    if (!r) return std::unexpected(std::move(r.error()));
    return E(*r);
}

// Reads an enumeration value in either written form, from either front-end.
// Besides the unknown word: "wanted exactly 1 element, found 0 elements",
// "wanted exactly 1 element, more than 1 element", "expected empty table",
// "expected empty array", "expected table, found <type>", and for any other kind
// of value "wanted string or table" (document) or "invalid type: unit variant,
// expected string only" (value tree).
template <class E>
Read<E> read_manifest_word(const Value& v) {
    auto r = read_word_position(v, EnumDecl<E>::words);
    if (!r) return std::unexpected(std::move(r.error()));
    return E(*r);
}

inline Read<AdapterKind> read_adapter_kind(const Value& v) {
    return read_manifest_word<AdapterKind>(v);
}
inline Read<SessionIdSource> read_session_id_source(const Value& v) {
    return read_manifest_word<SessionIdSource>(v);
}
inline Read<EnvDirection> read_env_direction(const Value& v) {
    return read_manifest_word<EnvDirection>(v);
}
inline Read<InjectMethod> read_inject_method(const Value& v) {
    return read_manifest_word<InjectMethod>(v);
}
inline Read<HistoryStrategy> read_history_strategy(const Value& v) {
    return read_manifest_word<HistoryStrategy>(v);
}
inline Read<DigestStrategy> read_digest_strategy(const Value& v) {
    return read_manifest_word<DigestStrategy>(v);
}
inline Read<Broadcast> read_broadcast(const Value& v) {
    return read_manifest_word<Broadcast>(v);
}
inline Read<CommandReceipt> read_command_receipt(const Value& v) {
    return read_manifest_word<CommandReceipt>(v);
}
inline Read<ShellApproval> read_shell_approval(const Value& v) {
    return read_manifest_word<ShellApproval>(v);
}
inline Read<OverCap> read_over_cap(const Value& v) {
    return read_manifest_word<OverCap>(v);
}
inline Read<ServiceStart> read_service_start(const Value& v) {
    return read_manifest_word<ServiceStart>(v);
}
inline Read<UpdateAvenue> read_update_avenue(const Value& v) {
    return read_manifest_word<UpdateAvenue>(v);
}
inline Read<Transport> read_transport(const Value& v) {
    return read_manifest_word<Transport>(v);
}

// The word identifiers other readers call by name.
inline Read<AdapterKind> adapter_kind_from_word(std::string_view w) {
    return match_manifest_word<AdapterKind>(w);
}
inline Read<Transport> transport_from_word(std::string_view w) {
    return match_manifest_word<Transport>(w);
}
inline Read<OverCap> over_cap_from_word(std::string_view w) {
    return match_manifest_word<OverCap>(w);
}
inline Read<Broadcast> broadcast_from_word(std::string_view w) {
    return match_manifest_word<Broadcast>(w);
}

}  // namespace vyn::runtime::manifest
