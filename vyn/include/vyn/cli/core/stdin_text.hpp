// Standard input as the text a command takes (a message body, content to
// seal): the send path, ring, the seal verbs and subnet notices read it so.
#pragma once

#include <string>

namespace vyn::cli {

// All of standard input; a read error keeps what was read, and input that is
// not valid UTF-8 reads as the empty text.
std::string read_stdin_string();

}  // namespace vyn::cli
