#include <fmt/format.h>

#include <string>
#include <string_view>

#include "vyn/cli/api/hook_verbs.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/history/text_logs.hpp"
#include "vyn/store/home.hpp"

namespace vyn::cli::api {

namespace {

constexpr std::string_view hl_blanks = " \t\n\r\v\f";

// Input that is not UTF-8 reads as nothing at all.
std::string hl_text_of(const StdinText& input) {
    std::string text = input ? input() : std::string();
    if (!proto::is_valid_utf8(text)) text.clear();
    return text;
}

}  // namespace

int history_log_command(std::string_view id, const StdinText& input) {
    const std::string text = hl_text_of(input);
    const auto last = text.find_last_not_of(hl_blanks);
    if (last == std::string::npos) {
        (void)proto::emit_line("EMPTY_RECORD: history-log read nothing on stdin");
        return 1;
    }
    // Leading blanks and inner line breaks are the adapter's row as it wrote it.
    const std::string_view row = std::string_view(text).substr(0, last + 1);
    auto dir = store::endpoint_dir(id);
    if (!dir) {
        (void)proto::emit_line(fmt::format("HISTORY_FAIL:{}: {}", id, dir.error().text()));
        return 1;
    }
    auto written = store::history_log_append(*dir, row);
    if (!written) {
        (void)proto::emit_line(fmt::format("HISTORY_FAIL:{}: {}", id, written.error().text()));
        return 1;
    }
    (void)proto::emit_line(fmt::format("HISTORY_LOGGED:{}:{}", id, *written));
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_history_log(Command& cmd) {
    define_id_verb(cmd, "Append normalized history (body on stdin) to the native history store");
}

}  // namespace vyn::cli::api_verb
