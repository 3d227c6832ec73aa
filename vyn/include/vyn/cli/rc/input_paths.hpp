// Input-path ownership: the node hosting a session can ask the controlling
// rc client to make files that typed input named reachable. The client
// registers each path with its own node's serve host, as an input reference
// only the endpoint may read, and answers path by path. The registrations run
// on one worker thread per process, off the interactive loop.
//
// A path is registered only when its text occurs in what this client itself
// sent during the session (typed or pasted): the request comes from another
// machine, and answering it blindly would publish any file that machine, or an
// agent on it, chose to name.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/cli/rc/bounded_channel.hpp"
#include "vyn/daemon/serve_client.hpp"
#include "vyn/wire/input_path_records.hpp"

namespace vyn::cli::rc {

inline constexpr std::size_t input_path_request_max = 5;
inline constexpr std::size_t input_path_queue_capacity = 8;
inline constexpr std::chrono::seconds input_path_job_budget{5};
inline constexpr std::chrono::seconds input_path_call_limit{1};
// A path the person did not send is not served.
inline constexpr std::string_view input_path_not_typed = "INPUT_PATH_NOT_TYPED";

// Who may answer: the audience (the endpoint), or the reason the client may not.
struct InputPathAuthority {
    std::optional<std::string> audience;
    std::string reason;
    bool operator==(const InputPathAuthority&) const = default;
};
InputPathAuthority input_path_authority(bool controlling, bool has_remote, std::string_view target);

wire::InputPathReply decline_input_paths(const wire::InputPathRequest& request, std::string_view reason);

// What this client sent during the session, kept for the path check: the last
// 64 KiB, with Backspace applied and control bytes as breaks between words.
class SentInputLog {
  public:
    static constexpr std::size_t capacity = 64 * 1024;
    void record(std::string_view bytes);
    bool holds(std::string_view path) const;

  private:
    std::string text_;
};

using InputPathReplySender = BoundedSender<wire::InputPathReply>;
using InputPathReplyReceiver = BoundedReceiver<wire::InputPathReply>;

struct InputPathJob {
    wire::InputPathRequest request;
    std::string audience;
    InputPathReplySender reply;
    std::chrono::steady_clock::time_point deadline;
    // Per path, whether this client sent its text.
    std::vector<bool> sent;
};

// What the worker needs of this node: the serve host's answer to one request
// within a time limit, and the URL an entry is served under.
struct InputPathServices {
    std::function<std::expected<daemon::ServeResult, wire::IoError>(const daemon::ServeRequest&,
                                                                     std::chrono::milliseconds)>
        serve;
    std::function<std::expected<std::string, std::string>(const store::ServedEntry&)> entry_url;
    std::function<std::chrono::steady_clock::time_point()> now;
};
InputPathServices input_path_services_default();

// One job, path by path; the stop flag is set once a serve call timed out.
std::pair<wire::InputPathReply, bool> register_input_paths(const InputPathJob& job,
                                                           const InputPathServices& services);

using InputPathJobSender = BoundedSender<InputPathJob>;
// Starts a worker on its own detached thread and gives its queue: it
// registers jobs in order until one times out, and declines every later one.
InputPathJobSender input_path_worker_start(InputPathServices services);
// The process's one worker, started with the first job.
InputPathJobSender input_path_worker_sender();

// The loop's side of an `input_paths` record: the reply to send at once, or
// none when a job was queued (its reply comes on the reply channel).
std::optional<wire::InputPathReply> on_input_paths(const wire::InputPathRequest& request,
                                                   const InputPathAuthority& authority, const SentInputLog& sent,
                                                   const InputPathReplySender& replies,
                                                   const InputPathJobSender& worker,
                                                   std::chrono::steady_clock::time_point now);

}  // namespace vyn::cli::rc
