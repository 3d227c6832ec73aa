#pragma once
// The codec tables of the input-path records (input_path_records.hpp), apart
// from the records so that headers naming them stay free of the codec.
// Included by the .cpp files that write or read them.

#include <array>
#include <string_view>

#include "vyn/proto/record_codec.hpp"
#include "vyn/wire/input_path_records.hpp"

namespace vyn::proto {

template <>
struct Codec<wire::InputPathRequest> {
    using R = wire::InputPathRequest;
    static constexpr std::string_view expecting = "struct InputPathRequest";
    static constexpr auto fields = std::tuple{
        field("receipt_id", &R::receipt_id, always, required),
        field("session", &R::session, always, required),
        field("paths", &R::paths, always, required),
        field("received_at_ms", &R::received_at_ms, always, required),
    };
};

template <>
struct Codec<wire::input_path::Registered> {
    using R = wire::input_path::Registered;
    static constexpr std::string_view expecting = "struct variant InputPathOutcome::Registered";
    static constexpr auto fields = std::tuple{
        field("url", &R::url, always, required),
        field("expires_at_ms", &R::expires_at_ms, always, required),
    };
};

template <>
struct Codec<wire::input_path::Missing> {
    static constexpr std::string_view expecting = "struct variant InputPathOutcome::Missing";
    static constexpr auto fields = std::tuple{};
};

template <>
struct Codec<wire::input_path::Declined> {
    static constexpr std::string_view expecting = "struct variant InputPathOutcome::Declined";
    static constexpr auto fields =
        std::tuple{field("reason", &wire::input_path::Declined::reason, always, required)};
};

template <>
struct Codec<wire::input_path::Unanswered> {
    static constexpr std::string_view expecting = "struct variant InputPathOutcome::Unanswered";
    static constexpr auto fields =
        std::tuple{field("reason", &wire::input_path::Unanswered::reason, always, required)};
};

template <>
struct TaggedUnion<wire::InputPathOutcome> {
    static constexpr std::string_view tag = "outcome";
    static constexpr std::string_view expecting = "internally tagged enum InputPathOutcome";
    static constexpr auto words = kind_words<wire::InputPathOutcome>(
        kind<wire::input_path::Registered>("registered"), kind<wire::input_path::Missing>("missing"),
        kind<wire::input_path::Declined>("declined"), kind<wire::input_path::Unanswered>("unanswered"));
};

template <>
struct Codec<wire::InputPathResult> {
    using R = wire::InputPathResult;
    static constexpr std::string_view expecting = "struct InputPathResult";
    static constexpr auto fields = std::tuple{
        field("path", &R::path, always, required),
        field("outcome", &R::outcome, always, required),
    };
};

template <>
struct Codec<wire::InputPathReply> {
    using R = wire::InputPathReply;
    static constexpr std::string_view expecting = "struct InputPathReply";
    static constexpr auto fields = std::tuple{
        field("receipt_id", &R::receipt_id, always, required),
        field("results", &R::results, always, required),
    };
};

}  // namespace vyn::proto
