// Reads a file that lies beneath a folder without ever following a link on
// the way, so a link swapped in after the path was checked cannot lead the
// read outside the folder or to something that is not a plain file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tw {

enum class FileBeneathStatus {
  kRead,        // `bytes` holds the whole file
  kNotRegular,  // what was opened is not a regular file (a folder, a pipe, a device)
  kFailed,      // missing, unreadable, a link on the way, or larger than the ceiling
};

struct FileBeneath {
  FileBeneathStatus status = FileBeneathStatus::kFailed;
  std::string bytes;
};

// Opens `folder`, then each component of `relative` in turn beneath it with
// links refused at every step (`relative` must hold plain names, as a
// canonical path leaves them), checks that the opened file is a regular file of
// at most `max_bytes` bytes and reads it whole.
FileBeneath read_file_beneath(const std::filesystem::path& folder,
                              const std::filesystem::path& relative, std::uint64_t max_bytes);

}  // namespace tw
