#include "vyn/store/info_at.hpp"

#include "vyn/proto/limits.hpp"
#include "vyn/sys/dir_at.hpp"

namespace vyn::store {

namespace {

// As info_read: a read that meets a writer's rename is tried again at once.
constexpr int record_read_attempts = 5;

}  // namespace

std::optional<InfoJson> info_read_at(const sys::Fd& root, const std::string& name) {
    const std::string file = name + "/info.json";
    for (int attempt = 0; attempt < record_read_attempts; ++attempt) {
        auto text = sys::read_file_bounded_at(root, file, proto::limits::home_document_bytes);
        if (!text) {
            // A rename never leaves the name missing: an absent file stays absent.
            if (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::not_a_directory)
                return std::nullopt;
            continue;
        }
        if (auto record = info_json_parse(*text)) return record;
    }
    return std::nullopt;
}

}  // namespace vyn::store
