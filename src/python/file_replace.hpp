// Whole-file reads and atomic replacement of files (POSIX; no Python).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyte::py {

// Replaces the file at `path` with `data`; 0 or the errno of the failure.
int replace_file(const std::string& path, std::string_view data);
// 0 or the errno of a failed read of the whole file into `out`.
// Reads at most `max_bytes`: a file holding more (or a device that never ends) gives EFBIG
// once that much is read, so a mistaken path cannot exhaust memory.
int read_file(const std::string& path, std::string& out, size_t max_bytes);

}  // namespace halcyte::py
