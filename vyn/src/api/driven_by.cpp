#include <fmt/format.h>

#include <optional>

#include "vyn/cli/api/presence.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli::api {

int driven_by_command(std::string_view id) {
    std::optional<store::InfoJson> record;
    if (auto root = store::endpoint_root_dir())
        if (auto dir = store::endpoint_dir_in(*root, id)) record = store::info_read(*dir);
    if (!record) {
        (void)proto::emit_line(fmt::format("NO_ENDPOINT:{} has no perch", id));
        return 1;
    }
    // Standard output gone ends the verb silently.
    (void)sys::write_std(sys::StdStream::Out,
                         fmt::format("DRIVEN_BY:{}:{}\n", id, record->driven_by.value_or("-")));
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_driven_by(Command& cmd) {
    define_id_verb(cmd, "Report which node (if any) is remote-driving this endpoint");
}

}  // namespace vyn::cli::api_verb
