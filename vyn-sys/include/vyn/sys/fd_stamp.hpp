// The stamp (file.hpp's FileStamp) of the file an open descriptor holds: what
// tells a file kept open from the one its name stands for now.
#pragma once

#include "vyn/sys/fd.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::sys {

Result<FileStamp> file_stamp(const Fd& fd);

}  // namespace vyn::sys
