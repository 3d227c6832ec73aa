#include "vyn/store/custody/resume_custody.hpp"

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/process.hpp"

template <>
struct vyn::proto::Codec<vyn::store::ResumeCustody> {
    using R = vyn::store::ResumeCustody;
    static constexpr auto fields = std::tuple{
        field("pid", &R::pid),
        field("started_at", &R::started_at),
        field("deferred_unproven", &R::deferred_unproven, always, default_value(false)),
    };
};

namespace vyn::store {

namespace {

constexpr std::string_view resume_custody_file = "resume-custody.json";
constexpr std::string_view legacy_pid_file = "resume.pid";

IoResult<void> remove_if_there(const Path& file) {
    if (auto removed = sys::remove_file(file);
        !removed && removed.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(IoError::system(removed.error()));
    return {};
}

}  // namespace

IoResult<void> resume_custody_write(const Path& endpoint_dir, const ResumeCustody& custody) {
    if (auto made = create_private_dirs(endpoint_dir); !made) return made;
    return write_atomic_durable(endpoint_dir / resume_custody_file, proto::encode_record(custody).dump());
}

IoResult<void> resume_custody_set(const Path& endpoint_dir, std::uint32_t pid) {
    auto stamp = pid != 0 ? sys::process_start_stamp(pid) : std::nullopt;
    if (!stamp) {
        (void)resume_custody_clear(endpoint_dir);
        return {};
    }
    return resume_custody_write(endpoint_dir, ResumeCustody{pid, *stamp, false});
}

IoResult<void> resume_custody_clear(const Path& endpoint_dir) {
    (void)remove_if_there(endpoint_dir / legacy_pid_file);
    return remove_if_there(endpoint_dir / resume_custody_file);
}

ResumeCustodyStatus resume_custody_status(const Path& endpoint_dir, LivenessProbe probe) {
    using Kind = ResumeCustodyStatus::Kind;
    (void)remove_if_there(endpoint_dir / legacy_pid_file);
    auto text = store::read_document(endpoint_dir / resume_custody_file);
    if (!text) return {Kind::Absent, 0};
    std::optional<ResumeCustody> custody;
    if (auto doc = proto::json_read<proto::Json>(*text))
        if (auto record = proto::decode_record<ResumeCustody>(*doc)) custody = *record;
    if (!custody) {
        (void)resume_custody_clear(endpoint_dir);
        return {Kind::Released, 0};
    }
    switch (probe(custody->pid, custody->started_at)) {
        case sys::ProcessLiveness::Alive:
            return {Kind::Held, custody->pid};
        case sys::ProcessLiveness::Gone:
            break;
        case sys::ProcessLiveness::Unknown:
            if (custody->deferred_unproven) break;
            custody->deferred_unproven = true;
            (void)resume_custody_write(endpoint_dir, *custody);
            return {Kind::Deferred, custody->pid};
    }
    (void)resume_custody_clear(endpoint_dir);
    return {Kind::Released, 0};
}

ResumeCustodyStatus resume_custody_status(const Path& endpoint_dir) {
    return resume_custody_status(endpoint_dir, &process_liveness);
}

bool resume_custody_is_held(const Path& endpoint_dir, LivenessProbe probe) {
    auto status = resume_custody_status(endpoint_dir, probe).kind;
    return status == ResumeCustodyStatus::Kind::Held || status == ResumeCustodyStatus::Kind::Deferred;
}

bool resume_custody_is_held(const Path& endpoint_dir) {
    return resume_custody_is_held(endpoint_dir, &process_liveness);
}

}  // namespace vyn::store
