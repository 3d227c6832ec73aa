#pragma once
// Records of starting a hosted session ("spawn", "spawn-fresh") and of swapping
// an adapter's installed files under its running sessions ("adapter-apply").

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vyn/proto/record_codec.hpp"

namespace vyn::wire {

struct SpawnReq {
    std::string program;
    std::vector<std::string> args;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    // Owner key: an endpoint id, a hosted shell's key, or empty for nobody's session.
    std::string endpoint;
    std::optional<std::string> cwd;
    // Set on top of the inherited environment; written in byte order of the names.
    std::map<std::string, std::string> env;
    // Command line of the session's message-translation child, program first.
    std::optional<std::vector<std::string>> translation_binary;
    std::string adapter;
    std::optional<std::string> install_dir;
};

struct Spawned {
    std::uint64_t session_id = 0;
    std::optional<std::uint32_t> pid;
    // The program's start stamp, read by the broker before it could reap the
    // program; none when the program had ended by then.
    std::optional<std::uint64_t> pid_started_at{};
};

// Only after "spawn-fresh": the endpoint already had a live session, nothing was started.
struct SpawnConflict {
    std::string endpoint;
    std::uint64_t session_id = 0;
};

struct AdapterApplyReq {
    std::string adapter;
    std::string staging_dir;
    std::string install_dir;
};

}  // namespace vyn::wire

namespace vyn::proto {

template <>
struct Codec<wire::SpawnReq> {
    using R = wire::SpawnReq;
    static constexpr auto fields = std::tuple{
        field("program", &R::program, always, required),
        field("args", &R::args, always, default_empty),
        field("rows", &R::rows, always, required),
        field("cols", &R::cols, always, required),
        field("endpoint", &R::endpoint, always, default_empty),
        field("cwd", &R::cwd, omitted, default_none),
        field("env", &R::env, omitted, default_empty),
        field("translation_binary", &R::translation_binary, omitted, default_none),
        field("adapter", &R::adapter, omitted, default_empty),
        field("install_dir", &R::install_dir, omitted, default_none),
    };
};

template <>
struct Codec<wire::Spawned> {
    using R = wire::Spawned;
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id, always, required),
        field("pid", &R::pid, null_when_none, default_none),
        field("pid_started_at", &R::pid_started_at, omitted, default_none),
    };
};

template <>
struct Codec<wire::SpawnConflict> {
    using R = wire::SpawnConflict;
    static constexpr auto fields = std::tuple{
        field("endpoint", &R::endpoint, always, default_empty),
        field("session_id", &R::session_id, always, required),
    };
};

template <>
struct Codec<wire::AdapterApplyReq> {
    using R = wire::AdapterApplyReq;
    static constexpr auto fields = std::tuple{
        field("adapter", &R::adapter, always, required),
        field("staging_dir", &R::staging_dir, always, required),
        field("install_dir", &R::install_dir, always, required),
    };
};

}  // namespace vyn::proto
