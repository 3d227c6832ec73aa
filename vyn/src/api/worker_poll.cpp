#include <string>
#include <vector>

#include "vyn/cli/api/poll.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/api/worker.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/spool.hpp"

namespace vyn::cli::api {

namespace {

constexpr std::string_view worker_window_select =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND \"window\" = 'default' ORDER BY id ASC";

}  // namespace

int api_worker_poll(std::string_view id) {
    auto root = store::endpoint_root_dir();
    if (!root) return 0;
    auto dir = store::endpoint_dir_in(*root, id);
    if (!dir) return 0;
    auto db = store::spool_open(*dir);
    if (!db || !store::spool_purge_expired(*db)) return 0;
    auto rows = store::spool_claim_rows(*db, worker_window_select,
                                        store::spool_taker_self(store::SpoolTakerLeg::HookPoll));
    if (!rows) return 0;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        if (print_delivery(id, (*rows)[i].from_id, (*rows)[i].body)) continue;
        std::vector<std::int64_t> unwritten;
        for (std::size_t j = i; j < rows->size(); ++j)
            unwritten.push_back((*rows)[j].id);
        give_back_unwritten(*dir, unwritten);
        return 0;
    }
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_worker_poll(Command& cmd) {
    define_id_verb(cmd, "Drain a worker perch's messages");
}

}  // namespace vyn::cli::api_verb
