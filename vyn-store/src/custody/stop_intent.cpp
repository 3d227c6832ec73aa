#include "vyn/store/custody/stop_intent.hpp"

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/process.hpp"

template <>
struct vyn::proto::Codec<vyn::store::StopIntent> {
    using R = vyn::store::StopIntent;
    static constexpr auto fields = std::tuple{
        field("pid", &R::pid),
        field("started_at", &R::started_at),
    };
};

namespace vyn::store {

namespace {

constexpr std::string_view stop_intent_file = "stop-intent.json";

}  // namespace

IoResult<void> stop_intent_set(const Path& endpoint_dir) {
    const auto pid = sys::current_pid();
    auto stamp = sys::process_start_stamp(pid);
    if (!stamp) return std::unexpected(IoError::with_text(std::errc::no_such_process, "no start stamp"));
    return write_atomic_durable(endpoint_dir / stop_intent_file,
                                proto::encode_record(StopIntent{pid, *stamp}).dump());
}

IoResult<void> stop_intent_clear(const Path& endpoint_dir) {
    if (auto removed = sys::remove_file(endpoint_dir / stop_intent_file);
        !removed && removed.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(IoError::system(removed.error()));
    return {};
}

bool stop_intent_held(const Path& endpoint_dir, LivenessProbe probe) {
    auto text = read_document(endpoint_dir / stop_intent_file);
    if (!text) return false;
    auto doc = proto::json_read<proto::Json>(*text);
    if (!doc) return false;
    auto intent = proto::decode_record<StopIntent>(*doc);
    if (!intent) return false;
    return probe(intent->pid, intent->started_at) == sys::ProcessLiveness::Alive;
}

bool stop_intent_held(const Path& endpoint_dir) {
    return stop_intent_held(endpoint_dir, &process_liveness);
}

IoResult<sys::FileLock> resume_gate_take(const Path& endpoint_dir) {
    auto lock = sys::FileLock::acquire(endpoint_dir / ".resume.lock");
    if (!lock) return std::unexpected(IoError::system(lock.error()));
    return std::move(*lock);
}

StopIntentScope::StopIntentScope(Path endpoint_dir) : dir_(std::move(endpoint_dir)) {
    set_ = stop_intent_set(dir_).has_value();
    // Taken and let go: a resume past its look has finished its spawn.
    if (set_) (void)resume_gate_take(dir_);
}

StopIntentScope::~StopIntentScope() {
    if (set_) (void)stop_intent_clear(dir_);
}

}  // namespace vyn::store
