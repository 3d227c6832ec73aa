// The `--json` view records of `vyn notif list`, and the state words of a
// notification. Field tables in groups/notif_view.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/core/json_view.hpp"

namespace vyn::store {
struct NotifRow;
}

namespace vyn::cli {

// One notification.
struct NotifJson {
    std::string notif_id;
    std::string subnet;
    std::string kind;
    std::string state;  // notif_state_word
    std::string from_id;
    std::string head;  // the body up to its first line break
};

struct NotifListJson {
    std::vector<NotifJson> notifs;  // subnet after subnet, each in store order
};

// "dismissed" when dismissed (whatever was seen), else "fresh" when nobody
// has seen it, else "seen:" and the number of entries of its seen list.
std::string notif_state_word(bool dismissed, std::size_t seen_count);
// The text before the first line break, without a carriage return just
// before it; the whole body without a line break.
std::string_view notif_head(std::string_view body);
NotifJson notif_json(const store::NotifRow& row);

// groups/notif_view.cpp
JsonDoc json_view_document(const NotifJson&);
JsonDoc json_view_document(const NotifListJson&);
int print_json_view(const NotifListJson&);

}  // namespace vyn::cli
