// Binding a harness session to an endpoint's perch: the one operation behind
// `api listen` and `api bind`, and the error words of the start-up verbs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

enum class BindFlavour : std::uint8_t { AgentBind = 0, ListenRelay = 1, TypedBind = 2 };

struct PerchBindRequest {
    std::string id;
    std::string session_id;
    std::uint32_t anchor_pid = 0;
    std::optional<std::string> adapter;  // empty counts as absent
    std::optional<std::string> subnet;
    std::string state_word;
    BindFlavour flavour = BindFlavour::ListenRelay;
    std::optional<std::string> cwd;
    // `api bind`: the record comes out online (when the broker's terminal
    // controls the session) and the session's resume custody is let go, both
    // in the one write of the record.
    bool online_when_controllable = false;
};

struct BindError {
    enum class Kind { NoSeed, StaleSeed, EmptySession, Conflict, AnchorRefused, PsycheCustodySquat, Io };
    Kind kind = Kind::Io;
    std::uint32_t pid = 0;    // NoSeed, StaleSeed
    std::string id;           // Conflict, PsycheCustodySquat
    std::string other;        // Conflict: the owner's session; PsycheCustodySquat: the psyche
    bool unverified = false;  // Conflict
    std::string text;         // AnchorRefused, Io
};

// The api token of the perch, or why it was not bound. Nothing is written
// before the custody check; a Conflict or AnchorRefused leaves info.json as
// it was.
std::expected<std::string, BindError> perch_bind(const PerchBindRequest& request);

// One line per error, two for an unverified Conflict; standard error when null.
void print_bind_error(const BindError& error, proto::Sink* err = nullptr);

// The current directory with forward slashes; absent when unreadable.
std::optional<std::string> bind_cwd();

}  // namespace vyn::cli::api
