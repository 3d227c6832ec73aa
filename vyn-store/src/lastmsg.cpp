/*
 * Stores the latest message of each direction as a short excerpt with peer and time, one JSON file
 * per direction. Recording cuts the text to a limited number of words, notes whether any were left
 * out, and overwrites the previous record of that direction. Reading treats a missing, malformed
 * or undecodable file as no record.
 */
#include "vyn/store/lastmsg.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

// Splits at runs of Unicode white space; a byte that is not valid UTF-8 is part of a word.
std::vector<std::string_view> words_of(std::string_view text, std::size_t max_words, bool& more) {
    std::vector<std::string_view> words;
    more = false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    // A negative start means no word is open, so runs of white space close nothing and yield no
    // empty words.
    std::int32_t word_start = -1;
    auto close_word = [&](std::int32_t end) {
        if (word_start < 0) return;
        // The flag is set only when a further word really exists. With a limit of 2, "a b " gives
        // two words and no flag, while "a b c" gives the same two words and the flag. Once it is
        // set the loop ends, so the rest of a long text isn't scanned.
        if (words.size() == max_words)
            more = true;
        else
            words.push_back(text.substr(static_cast<std::size_t>(word_start),
                                        static_cast<std::size_t>(end - word_start)));
        word_start = -1;
    };
    while (i < length && !more) {
        const std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // The decoder gives a negative value for an ill-formed sequence, which must be ruled out
        // before the white space lookup.
        if (c >= 0 && u_isUWhiteSpace(c)) {
            close_word(at);
        } else if (word_start < 0) {
            word_start = at;
        }
    }
    // The last word has no white space after it to close it.
    if (!more) close_word(length);
    return words;
}

}  // namespace

std::string_view lastmsg_direction_word(LastMsgDirection direction) {
    return direction == LastMsgDirection::Out ? "sent" : "received";
}

Path lastmsg_path(const Path& dir, LastMsgDirection direction) {
    return dir / (direction == LastMsgDirection::Out ? "last-msg-out.json" : "last-msg-in.json");
}

std::pair<std::string, bool> message_excerpt(std::string_view text) {
    // The words are views into the source, so the body needs storage that outlives the branch
    // below.
    std::string body_storage;
    std::string_view source = text;
    if (auto event = proto::parse_event(text); event && event->kind == "msg") {
        body_storage = std::move(event->body);
        source = body_storage;
    }
    bool more = false;
    auto words = words_of(source, excerpt_words, more);
    std::string excerpt;
    // Words are joined by single spaces, so line breaks and repeated blanks in the message don't
    // survive.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) excerpt += ' ';
        excerpt += words[i];
    }
    return {excerpt, more};
}

IoResult<void> lastmsg_record(const Path& dir, LastMsgDirection direction,
                              const std::optional<std::string>& peer, std::string_view text,
                              std::uint64_t at_ms) {
    auto [excerpt, truncated] = message_excerpt(text);
    LastMsg record{at_ms, peer, std::move(excerpt), truncated};
    const Path path = lastmsg_path(dir, direction);
    if (path.has_parent_path()) {
        if (auto made = sys::create_dirs(path.parent_path(), 0700); !made)
            return std::unexpected(IoError::system(made.error()));
    }
    std::string json;
    // Dumping throws on text that isn't valid UTF-8, which the word splitter lets through; the
    // caller gets an error and the old record stays.
    try {
        json = proto::encode_record(record).dump();
    } catch (const std::exception& e) {
        return std::unexpected(IoError::with_text(std::errc::invalid_argument, e.what()));
    }
    // Shown by status views only: an empty file after a power cut reads as no record.
    return write_atomic_lazy(path, json);
}

std::optional<LastMsg> lastmsg_read(const Path& dir, LastMsgDirection direction) {
    auto text = sys::read_file(lastmsg_path(dir, direction));
    if (!text) return std::nullopt;
    auto json = proto::json_read<proto::Json>(*text);
    if (!json || !json->is_object()) return std::nullopt;
    auto record = proto::decode_record<LastMsg>(*json);
    if (!record) return std::nullopt;
    return std::move(*record);
}

}  // namespace vyn::store
