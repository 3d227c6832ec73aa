#include "vyn/cli/core/json_view.hpp"

#include <nlohmann/json.hpp>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::cli {

std::expected<std::string, std::string> render_json_view(const JsonDoc& doc) {
    try {
        // Strict: a text that is not UTF-8 is refused, never silently mended.
        return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

int print_json_document(const JsonDoc& doc, proto::Sink& out, proto::Sink& err) {
    auto text = render_json_view(doc);
    if (!text) {
        auto lock = proto::lock_stderr();
        (void)proto::emit_line(err, "JSON_ENCODE_FAIL: " + text.error());
        return 1;
    }
    text->push_back('\n');
    // A reader that went away (or a full disk) ends the command quietly: the
    // document was the whole answer, and there is no one left to tell.
    (void)out.write_all(*text);
    return 0;
}

int print_json_document(const JsonDoc& doc) {
    proto::FdSink out(1);  // standard output
    proto::StderrSink err;
    return print_json_document(doc, out, err);
}

std::string path_display_text(const std::filesystem::path& path) {
    return proto::lossy_utf8(path.native());
}

}  // namespace vyn::cli
