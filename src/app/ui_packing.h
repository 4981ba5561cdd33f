// How the front-end files are packed into the program at build time: the
// brotli stream of each file and the Content-Security-Policy hash source of
// each script. The build's generator uses these; so do tests that make a
// table of their own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tw {

// The text with every CR LF pair written as a single LF.
std::string lf_line_ends(std::string_view text);

// "'sha256-" + Base64 (padded) of the SHA-256 of the script with LF line ends
// + "'": the source that lets a page run that script.
std::string script_hash_source(std::string_view script_text);

// The bytes as a brotli stream at the highest quality.
std::expected<std::string, std::string> brotli_compress(std::string_view bytes);

}  // namespace tw
