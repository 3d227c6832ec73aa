// The inbound verdict, "inbound.json" in the identity directory: whether the
// firewall admits inbound UDP to the daemon. The daemon records it after its
// own check, naming itself (pid and executable) as the binder; `vyn subnet
// status`, the subnet commands that bring the daemon up and the install path
// read it and print its warning. A record is trusted only while its binder
// still runs the same executable; otherwise it reads Unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

struct InboundVerdict {
    enum class Kind { Ok, Missing, PathMismatch, Blocked, Unverified, Unknown } kind = Kind::Unknown;
    // Each variant uses only its own fields:
    //   Missing: fix; PathMismatch: rule_path, running_path, fix; Blocked: firewall, fix;
    //   Unverified: firewall, check.
    std::string fix;
    std::string rule_path;
    std::string running_path;
    std::string firewall;
    std::string check;
    bool operator==(const InboundVerdict&) const = default;

    static InboundVerdict ok() { return of(Kind::Ok); }
    static InboundVerdict unknown() { return of(Kind::Unknown); }
    static InboundVerdict missing(std::string fix);
    static InboundVerdict path_mismatch(std::string rule_path, std::string running_path, std::string fix);
    static InboundVerdict blocked(std::string firewall, std::string fix);
    static InboundVerdict unverified(std::string firewall, std::string check);

  private:
    static InboundVerdict of(Kind kind) {
        InboundVerdict v;
        v.kind = kind;
        return v;
    }
};

// "ok", "missing", "path_mismatch", "blocked", "unverified", "unknown"
std::string_view inbound_verdict_word(InboundVerdict::Kind kind);

struct InboundRecord {
    std::uint32_t binder_pid = 0;
    std::string binder_path;  // the executable the binder runs
    InboundVerdict verdict;
    bool operator==(const InboundRecord&) const = default;
};

IoResult<Path> inbound_json_path();

// The recorded verdict, or Unknown: for a missing, unreadable or malformed
// file, an unknown verdict word or a missing field, and whenever the binder
// process is gone or runs another executable (its image path must equal
// `binder_path`, ASCII letters compared without case).
InboundVerdict inbound_record_read_at(const Path& file);
InboundVerdict inbound_verdict_read();

// The verdict's warning or note, each line ended by a line feed; none for Ok and Unknown.
std::optional<std::string> inbound_verdict_warning(const InboundVerdict& verdict);

// The verdict as its JSON object ("verdict" first, then its fields), compact.
std::string inbound_verdict_json(const InboundVerdict& verdict);
// The record as the file holds it: pretty, two spaces, keys binder_pid,
// binder_path, verdict, then the verdict's fields.
std::string inbound_record_text(const InboundRecord& record);
// Creates the identity directory and replaces the file atomically.
IoResult<void> inbound_record_write_at(const Path& file, const InboundRecord& record);
IoResult<void> inbound_record_write(const InboundRecord& record);

}  // namespace vyn::store
