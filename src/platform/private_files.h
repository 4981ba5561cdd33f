// Files that only this user may read: folders are made 0700, files are written
// 0600 through a temporary neighbour that is flushed and then renamed over the
// old file, so a crash or a full disk never leaves a half-written file behind.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tw {

// The whole content of a file. The error keeps the system's code so that a
// caller can tell a missing file (std::errc::no_such_file_or_directory) from
// one that exists but cannot be read.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates `folder` and every missing ancestor with mode 0700; folders that
// already exist are left as they are. The error is the system's text.
std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder);

// Replaces the file at `path` with `bytes`: a reader sees the old content or
// the new one, never a mix. The new file has mode 0600. On failure the old
// file is untouched, no temporary file is left, and the error is the system's
// text. The folder must exist. Writes into one folder take turns, and each
// first removes the temporary neighbours ".NAME.tmp-XXXXXX" of `path` that a
// writer killed mid-write left behind.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

// The system's description of an errno value ("Permission denied").
std::string system_error_text(int errnum);

}  // namespace tw
