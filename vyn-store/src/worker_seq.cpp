#include "vyn/store/worker_seq.hpp"

#include <fmt/format.h>

#include "text.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store {

namespace {

// The highest worker number among the parent's existing worker directories.
std::uint64_t highest_existing_worker(const Path& nested, std::string_view parent_id) {
    std::uint64_t highest = 0;
    std::string prefix = fmt::format("{}-w", parent_id);
    std::error_code ec;
    std::filesystem::directory_iterator it(nested, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::string_view digits = std::string_view(name).substr(prefix.size());
        if (digits.empty() || digits.front() == '+') continue;
        if (auto n = text::parse_u64(digits); n && *n > highest) highest = *n;
    }
    return highest;
}

}  // namespace

IoResult<std::string> mint_worker_id_in(const Path& root, std::string_view parent_id) {
    if (auto ok = check_endpoint_id(parent_id); !ok) return std::unexpected(ok.error());
    Path dir = root / std::string(parent_id) / "nested";
    if (auto made = create_private_dirs(dir); !made) return std::unexpected(made.error());
    auto lock = sys::FileLock::acquire(dir / ".wseq.lock");
    if (!lock) return std::unexpected(IoError::system(lock.error()));

    std::optional<std::uint64_t> current;
    if (auto content = sys::read_file(dir / ".wseq"); content && proto::is_valid_utf8(*content)) {
        current = text::parse_u64(proto::trim_unicode_white_space(*content));
    }
    // A lost or damaged counter must not hand out a number a living worker already has.
    std::uint64_t base = current ? *current : highest_existing_worker(dir, parent_id);
    std::uint64_t next = base == UINT64_MAX ? base : base + 1;
    if (auto written = write_atomic_durable(dir / ".wseq", fmt::format("{}", next)); !written) {
        return std::unexpected(written.error());
    }
    return fmt::format("{}-w{}", parent_id, next);
}

IoResult<std::string> next_worker_id(std::string_view parent_id) {
    auto root = endpoint_root_dir();
    if (!root) return std::unexpected(root.error());
    return mint_worker_id_in(*root, parent_id);
}

}  // namespace vyn::store
