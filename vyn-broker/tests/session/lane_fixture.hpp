#pragma once
// A translation program for tests: a small shell script that answers each
// "event" line according to its mode (first argument):
//   good        the envelope as one text, then a commit
//   silent      nothing
//   late-first  the first event: "LATE" and a commit after 300 ms; later ones as good
//   slow        "<envelope>-A", 400 ms later "-B", then a commit
//   exit        ends at the first event
//   cue         ends at an event while the file named by the second argument exists; else as good
//   cue-late    as cue, but ends 600 ms after the event
//   v2          "v2:<envelope>", then a commit
//   flood       the envelope as 100 texts, then a commit (more than a terminal buffers)
// Envelopes must not hold quotes or backslashes (the script does not decode JSON).

#include <filesystem>
#include <fstream>

namespace vyn::broker::lane_fixture {

inline std::filesystem::path write_translation_fixture(const std::filesystem::path& dir) {
    const auto path = dir / "translate.sh";
    std::ofstream(path) << R"SH(#!/bin/sh
mode=$1
cue=$2
n=0
while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*) ;;
    *) continue ;;
  esac
  n=$((n+1))
  env=$(printf '%s\n' "$line" | sed -n 's/.*"envelope":"\([^"]*\)".*/\1/p')
  case "$mode" in
    silent) ;;
    exit) exit 0 ;;
    cue) if [ -e "$cue" ]; then exit 0; fi
         printf '{"text":"%s"}\n{"commit":true}\n' "$env" ;;
    cue-late) if [ -e "$cue" ]; then sleep 0.6; exit 0; fi
              printf '{"text":"%s"}\n{"commit":true}\n' "$env" ;;
    late-first) if [ "$n" = 1 ]; then sleep 0.3; printf '{"text":"LATE"}\n{"commit":true}\n'
                else printf '{"text":"%s"}\n{"commit":true}\n' "$env"; fi ;;
    v2) printf '{"text":"v2:%s"}\n{"commit":true}\n' "$env" ;;
    flood) i=0; while [ $i -lt 100 ]; do printf '{"text":"%s"}\n' "$env"; i=$((i+1)); done
           printf '{"commit":true}\n' ;;
    slow) printf '{"text":"%s-A"}\n' "$env"; sleep 0.4; printf '{"text":"-B"}\n{"commit":true}\n' ;;
    *) printf '{"text":"%s"}\n{"commit":true}\n' "$env" ;;
  esac
done
)SH";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

}  // namespace vyn::broker::lane_fixture
