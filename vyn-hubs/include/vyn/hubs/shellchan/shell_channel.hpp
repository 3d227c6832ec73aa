// The shell channel: lines from an owner to its hosted shell's binary. Each
// line is one EVENT element, stamped under the shell's link key and appended
// to the shell's own spool with an empty sender. A "relay" shell drains its
// spool itself through the api verbs that take `--link`; a "stdin" shell's
// lines are pumped into its standard input through the broker. The io and
// boundary events are rendered by the io bus's shell-link sink.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/hubs/shellhost/shell_host_env.hpp"

namespace vyn::hubs {

// ---- Renderers (`from` is the owner endpoint id where the owner sends) ----

// The body is the op's named arguments as one compact JSON object text, as
// shell_cmd_args gives it.
std::string shellchan_render_command(std::string_view from, std::string_view op, std::string_view args_json);
std::string shellchan_render_drive(std::string_view from, std::string_view drive_type,
                                   std::string_view payload);
std::string shellchan_render_close(std::string_view from, std::string_view instruction);
std::string shellchan_render_text(std::string_view from, std::string_view text);
std::string shellchan_render_file(std::string_view from, std::string_view xfer_id, std::string_view path,
                                  std::string_view text);
std::string shellchan_render_sensory(std::string_view from, std::string_view sensory_type,
                                     std::string_view payload);
// `busy` false is "idle"; `since` is the caller's timestamp.
std::string shellchan_emit_activity(std::string_view from, bool busy, std::uint64_t since);
std::string shellchan_render_attach(std::string_view from, bool controlled, std::uint64_t viewers,
                                    std::optional<std::string_view> controller_node,
                                    const std::vector<std::string>& viewer_nodes,
                                    std::optional<std::string_view> changed);

// "{owner}/shells/{shell}": the endpoint of a "stdin" shell's broker session.
std::string shell_sender_id(std::string_view owner, std::string_view shell);

// Appends a line to <root>/<owner>/shells/<shell>/spool.db with an empty
// sender; the owner must pass the endpoint-id rule and the shell name the
// safe-segment rule. The new row's id, or "spool: {error}".
std::expected<std::int64_t, std::string> shell_spool_append(const std::filesystem::path& endpoint_root,
                                                            std::string_view owner, std::string_view shell,
                                                            std::string_view line);

// The body of a line whose tag checks under the key; none otherwise.
std::optional<std::string> link_unstamp(const LinkKey& key, std::string_view line);
// A line that checks under the current key unchanged; one that checks under
// the key of the shell's retired token stamped anew under the current key;
// any other line unchanged.
std::string shellchan_restamp(const std::filesystem::path& shell_dir, const LinkKey& current,
                              std::string_view line);
// Re-stamps the pending rows stamped under `old_key` under `new_key`; the
// number of rows rewritten. A row delivered meanwhile is left alone.
std::uint64_t shellchan_restamp_spool(const std::filesystem::path& shell_dir, const LinkKey& old_key,
                                      const LinkKey& new_key);

// Pumps the shell's pending rows into its binary's standard input through
// the broker session "{owner}/shells/{shell}", one row at a time, each marked
// delivered once the broker reports it applied. The connection's read
// deadline is the env's: a row not acknowledged in time stays pending and the
// pump fails "read: …". The count delivered, or the
// first failure's text. An empty spool opens no connection.
std::expected<std::uint64_t, std::string> shellchan_stdin_pump(std::string_view broker_socket,
                                                               const std::filesystem::path& endpoint_root,
                                                               std::string_view owner, std::string_view shell,
                                                               const ShellHostEnv& env);
// The pump behind the daemon check ("daemon start: {error}").
std::expected<std::uint64_t, std::string> shellchan_deliver_stdin(const std::filesystem::path& endpoint_root,
                                                                  std::string_view owner,
                                                                  std::string_view shell,
                                                                  const ShellHostEnv& env);

}  // namespace vyn::hubs
