// Stored documents are outside bytes too: any process of the user (or a damaged
// disk) can leave a record nested deeper than the reader bound. Every reader of
// a stored JSON record takes a record carrying an extra field nested to the
// bound, and treats one a level deeper, or 50,000 levels deeper, as unreadable
// without crashing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "vyn/proto/limits.hpp"
#include "vyn/store/custody/psyche_custody.hpp"
#include "vyn/store/custody/resume_custody.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/inbound/inbound_verdict.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/iolog.hpp"
#include "vyn/store/lastmsg.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::store {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

// Gives a JSON array nested to the depth asked for, so 2 gives [[1]] and 0 the bare number.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// The record gains `"deep": <nested>` as its last field: the whole text's
// record, or each line's in a log. The record's own object makes the field one
// level deeper.
std::string with_deep_field(std::string record, std::size_t depth) {
    // The last closing brace is the one of the outermost object, so the field lands at its top
    // level: {"a":1} with depth 1 becomes {"a":1,"deep":[1]}. The leading comma needs a record
    // that already has a field. Text without a brace comes back unchanged.
    if (auto close = record.rfind('}'); close != std::string::npos)
        record.insert(close, R"(,"deep":)" + nested(depth));
    return record;
}

void add_deep_field(const fs::path& file, std::size_t depth, bool log) {
    // The whole text is read first, since the write at the end truncates the same file.
    std::string text = read_file(file), out;
    if (!log) {
        out = with_deep_field(text, depth);
    } else {
        std::size_t start = 0;
        // Each record ends at its newline, so only terminated lines are carried over.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out += with_deep_field(text.substr(start, end - start), depth) + "\n";
    }
    // The temporary stream closes at the end of this statement, so the reader that follows finds
    // the complete text.
    std::ofstream(file, std::ios::trunc) << out;
}

// One stored record with the code that writes and reads it. The test changes the file that write
// returns and then calls read on the directory, so both must mean the same file. read has to
// depend on something write put there, or an unreadable record would look like a good one.
struct Reader {
    const char* name;
    bool log;  // one record per line
    // Writes a good record in `dir` and returns its file.
    std::function<fs::path(const fs::path& dir)> write;
    // Whether the record in `dir` was read.
    std::function<bool(const fs::path& dir)> read;
};

TEST(StoredDepth, EveryStoredRecordReaderHoldsTheBound) {
    // The object uses up one level of the bound. With a bound of 3, {"deep":[[1]]} would just fit,
    // with two brackets inside the braces.
    const std::size_t within = proto::limits::json_depth - 1;  // under the record's own object
    const Reader readers[] = {
        {"info.json (record)", false,
         [](const fs::path& dir) {
             EXPECT_TRUE(info_write_unlocked(dir, info_json_new("alpha", "once", 42, "sess", "online")));
             return info_json_in(dir);
         },
         [](const fs::path& dir) { return info_read(dir).has_value(); }},
        {"info.json (pid peek)", false,
         [](const fs::path& dir) {
             // The same file as above through a second reader: even one that wants only the pid
             // must refuse a record past the bound.
             EXPECT_TRUE(info_write_unlocked(dir, info_json_new("alpha", "once", 42, "sess", "online")));
             return info_json_in(dir);
         },
         [](const fs::path& dir) { return info_pid_peek(dir) == std::optional<std::uint32_t>(42); }},
        {"info.json (liveness)", false,
         [](const fs::path& dir) {
             // Written by hand with a single field, which is enough for this reader to report a
             // document.
             std::ofstream(info_json_in(dir)) << R"({"status":"online"})";
             return info_json_in(dir);
         },
         [](const fs::path& dir) { return info_value_read(dir).kind == InfoValue::Kind::Document; }},
        {"last-msg-in.json", false,
         [](const fs::path& dir) {
             EXPECT_TRUE(lastmsg_record(dir, LastMsgDirection::In, "bravo", "hello there", 7));
             return lastmsg_path(dir, LastMsgDirection::In);
         },
         [](const fs::path& dir) { return lastmsg_read(dir, LastMsgDirection::In).has_value(); }},
        {"sessions.log", true,
         [](const fs::path& dir) {
             SessionEntry entry;
             entry.ts = "2026-12-17T00:00:00Z";
             entry.session_id = "s1";
             // One append gives one line, so the reader must return one entry, and none once that
             // line is too deep.
             EXPECT_TRUE(sessions_log_append(dir, entry));
             return dir / "sessions.log";
         },
         [](const fs::path& dir) { return sessions_log_read(dir).size() == 1; }},
        {"io-events.log", true,
         [](const fs::path& dir) {
             IoLogRow row;
             row.kind = "MSG_IN";
             row.payload = "hi";
             EXPECT_TRUE(iolog_append(dir, row));
             return iolog_path(dir);
         },
         [](const fs::path& dir) { return iolog_read(dir, 0, std::nullopt).rows.size() == 1; }},
        {"visibility.json", false,
         [](const fs::path& dir) {
             VisibilityStore store;
             // Loading returns a store and not an optional, so this entry is the marker that tells
             // a read file from an unreadable one.
             store.default_hide["alpha"] = true;
             EXPECT_TRUE(visibility_save_at(store, dir / "visibility.json"));
             return dir / "visibility.json";
         },
         [](const fs::path& dir) {
             return visibility_load_at(dir / "visibility.json").default_hide.contains("alpha");
         }},
        {"shell info.json", false,
         [](const fs::path& dir) {
             EXPECT_TRUE(shell_record_write(dir, shell_info_new("alpha", "tool")));
             return dir / "info.json";
         },
         [](const fs::path& dir) { return shell_record_read(dir).has_value(); }},
        {"shell.launch.json", false,
         [](const fs::path& dir) {
             EXPECT_TRUE(shell_launch_record(dir, 0, 5));
             return dir / "shell.launch.json";
         },
         [](const fs::path& dir) { return shell_launch_load(dir).has_value(); }},
        {"psyche-custody.json", false,
         [](const fs::path& dir) {
             EXPECT_TRUE(psyche_custody_write(dir, "sess"));
             return dir / "psyche-custody.json";
         },
         [](const fs::path& dir) { return psyche_custody_read(dir).has_value(); }},
        {"resume-custody.json", false,
         [](const fs::path& dir) {
             // The test's own pid names a process sure to be running while the status is read.
             EXPECT_TRUE(resume_custody_set(dir, static_cast<std::uint32_t>(::getpid())));
             return dir / "resume-custody.json";
         },
         [](const fs::path& dir) {
             return resume_custody_status(dir).kind == ResumeCustodyStatus::Kind::Held;
         }},
        {"inbound.json", false,
         [](const fs::path& dir) {
             const auto pid = static_cast<std::uint32_t>(::getpid());
             // The record describes this very process, with its pid and the path of its image, so
             // it matches a live process when it is read back.
             EXPECT_TRUE(inbound_record_write_at(
                 dir / "inbound.json",
                 InboundRecord{pid, sys::process_image_path(pid)->string(), InboundVerdict::ok()}));
             return dir / "inbound.json";
         },
         [](const fs::path& dir) {
             return inbound_record_read_at(dir / "inbound.json") == InboundVerdict::ok();
         }},
        {"roster.json", false,
         [](const fs::path& dir) {
             RosterStore store;
             // One tombstone makes the store differ from an empty one, which could not show
             // whether the file was read.
             roster_add_tombstone(store, "s", "k", "1");
             EXPECT_TRUE(roster_store_save_at(store, dir / "roster.json"));
             return dir / "roster.json";
         },
         [](const fs::path& dir) {
             return roster_store_load_at(dir / "roster.json").tombstones.size() == 1;
         }},
        {"peer-addrs.json", false,
         [](const fs::path& dir) {
             // The entry is stored under n, the key the reader looks for afterwards.
             EXPECT_TRUE(peer_addr_record_at(dir / "peer-addrs.json", "n", PeerAddress{{"id", "n"}}));
             return dir / "peer-addrs.json";
         },
         [](const fs::path& dir) {
             return peer_addr_store_read(dir / "peer-addrs.json").addrs.contains("n");
         }},
    };
    for (const auto& reader : readers) {
        // The depths are the last one allowed, the first one refused, and one that could exhaust
        // the stack of a recursive parser that had no bound.
        for (std::size_t depth : {within, within + 1, std::size_t{50'000}}) {
            SCOPED_TRACE(::testing::Message() << reader.name << " with a field " << depth << " deep");
            // A new directory for each depth keeps the logs at one record; a shared one would
            // gather more and break the counts.
            test_support::TempDir dir;
            const fs::path file = reader.write(dir.path);
            // Reading the untouched record first proves that the reader works, so a later refusal
            // comes from the added field and not from a bad fixture.
            ASSERT_TRUE(reader.read(dir.path)) << "the plain record";
            add_deep_field(file, depth, reader.log);
            // Only the first depth may be read. For the other two, returning false is the pass,
            // and a crash would end the whole test program.
            EXPECT_EQ(reader.read(dir.path), depth <= within);
        }
    }
}

}  // namespace
}  // namespace vyn::store
