#pragma once
// The fuzz harness of the peer network: one target per entry point that takes
// a peer's bytes, each with libFuzzer's signature, written once and built two
// ways. Always: all targets in one replay binary (CTest `fuzz_replay`) that
// runs each over its checked-in corpus and fixed-seed mutations under the
// build's sanitizers. With VYN_FUZZ=ON: one libFuzzer binary per target, for
// campaigns by hand (see CMakeLists.txt); minimised crashes go back into
// fuzz/corpus/<target>/.
//
//     VYN_FUZZ_TARGET(ndjson_wan_reply) {   // (const std::uint8_t* data, std::size_t size)
//         ...
//         VYN_FUZZ_CHECK(records == again, "the same records however the bytes are cut");
//         return 0;
//     }
//
// A failed check prints the target, the check and where, then aborts, so
// libFuzzer and the replay runner both keep the input that broke it.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vyn::fuzz {

using TargetFn = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
    std::string_view name;
    TargetFn run;
};

// The targets linked into this binary, in registration order.
std::vector<Target>& targets();

struct Registration {
    Registration(std::string_view name, TargetFn run) { targets().push_back({name, run}); }
};

[[noreturn]] void check_failed(const char* what, const char* file, int line);

// A stream's bytes cut into chunks the input chooses: the first four bytes
// seed the cuts (and are not part of the stream), so every target that reads a
// stream also exercises where the chunks fall.
struct CutStream {
    std::string_view bytes;                // the stream itself
    std::vector<std::string_view> chunks;  // the same bytes, cut
};
CutStream cut_stream(const std::uint8_t* data, std::size_t size);

}  // namespace vyn::fuzz

#define VYN_FUZZ_CHECK(cond, what)                                        \
    do {                                                                  \
        if (!(cond)) ::vyn::fuzz::check_failed(what, __FILE__, __LINE__); \
    } while (false)

#ifdef VYN_FUZZ_LIBFUZZER
#define VYN_FUZZ_TARGET(name) \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#else
#define VYN_FUZZ_TARGET(name)                                                                    \
    static int vyn_fuzz_##name(const std::uint8_t* data, std::size_t size);                      \
    static const ::vyn::fuzz::Registration vyn_fuzz_registration_##name{#name, vyn_fuzz_##name}; \
    static int vyn_fuzz_##name(const std::uint8_t* data, std::size_t size)
#endif
