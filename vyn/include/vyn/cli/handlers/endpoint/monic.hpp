// `vyn endpoint monic`: an endpoint's monics in the context store. add and
// update write one monic (text from standard input) or a batch (a JSON array
// on standard input); list, remove and clone work on what is stored. Every
// path runs over a `MonicEnv`, so tests give it a store, a caller and input
// of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/groups/monic.hpp"
#include "vyn/cli/handlers/endpoint/own_records.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/store/monic/monic.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli {

// The help of `--owner` on the monic verbs that write (add, update, remove).
inline constexpr const char* monic_owner_write_help =
    "Whose mind to write in (auto-detected from the session if omitted)";

struct MonicEnv {
    proto::Sink* out = nullptr;
    proto::Sink* err = nullptr;
    bool json = false;
    // The caller: agent evidence and its own endpoint. Asked only by writes.
    std::function<RecordCaller()> caller;
    // The calling session's endpoint, for an owner not named.
    std::function<std::optional<std::string>()> self;
    // All of standard input, or why it could not be read.
    std::function<std::expected<std::string, std::string>()> read_stdin;
    std::function<store::IoResult<store::ContextStore>()> open_store;
    std::function<std::uint64_t()> now_ms;
};

// The process's own: standard streams, caller resolution, <home>/tracked.
MonicEnv monic_env_of_process(bool json, proto::Sink& out, proto::Sink& err);

enum class MonicVerb { Add, Update };

// "{kind words} matching {text|regex} "{escaped pattern}"".
std::string describe_trigger(const store::Trigger& trigger);
// "written here", "imparted at a knock", "inherited by clone".
std::string_view monic_provenance_words(store::MonicOrigin origin);
// The pattern as a double-quoted escaped string.
std::string monic_quoted_pattern(std::string_view pattern);

// The batch form on standard input: one monic per element.
struct MonicSpecJson {
    std::string id;
    std::vector<store::Trigger> triggers;
    std::string text;
    bool operator==(const MonicSpecJson&) const = default;
};
std::expected<std::vector<MonicSpecJson>, std::string> monic_batch_parse(std::string_view text);

// The body of add and update; the exit code.
int monic_write_command(MonicVerb verb, const std::optional<std::string>& owner,
                        const std::optional<std::string>& target, const std::optional<std::string>& triggers,
                        bool batch, const MonicEnv& env);

int monic_list_command(const std::optional<std::string>& owner, const MonicEnv& env);
int monic_remove_command(std::string_view target, const std::optional<std::string>& owner,
                         const MonicEnv& env);
int monic_clone_command(const monic_action::Clone& clone, const MonicEnv& env);

}  // namespace vyn::cli
