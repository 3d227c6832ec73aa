#pragma once
// The pieces of the test harness adapters that the hosted-session end-to-end
// tests share: an owner-only executable script, and a translation program that
// types each event's text and presses Enter.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vyn::test {

inline void write_executable(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline constexpr std::string_view echo_translation_program = R"SH(#!/bin/sh
while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*)
      text=$(printf '%s' "$line" | tr -d '"\\')
      printf '{"text":"%s"}\n{"key":"Enter"}\n{"commit":true}\n' "$text" ;;
  esac
done
)SH";

}  // namespace vyn::test
