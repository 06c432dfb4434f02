// Whole-file reads and atomic replacement of files (POSIX; no Python).
#pragma once

#include <string>
#include <string_view>

namespace halcyte::py {

// Replaces the file at `path` with `data`; 0 or the errno of the failure.
int replace_file(const std::string& path, std::string_view data);
// 0 or the errno of a failed read of the whole file into `out`.
int read_file(const std::string& path, std::string& out);

}  // namespace halcyte::py
