// The front-end files compiled into the program: each stored brotli-compressed
// with its size, looked up by the path of a request of the window, and served
// with its content type and, for a page, the Content-Security-Policy that
// lists the hash of every embedded script.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tw {

struct EmbeddedFile {
  std::string_view path;                  // served path, e.g. "/index.html"
  std::span<const unsigned char> stored;  // the brotli stream
  std::size_t size = 0;                   // bytes once decompressed
};

struct EmbeddedTable {
  std::span<const EmbeddedFile> files;
  // One "'sha256-{Base64}'" source per script, taken over its text with CR LF
  // written as LF.
  std::span<const std::string_view> script_hashes;
};

// The table the build generated from the files of ui/.
EmbeddedTable embedded_ui();

// The file a request path is served from: the query and fragment dropped,
// percent-escapes decoded, one trailing "/" dropped, "" standing for
// "index.html"; then the path itself, the path + ".html", the path +
// "/index.html", and last "/index.html". Null only when even that is missing.
const EmbeddedFile* find_embedded_file(const EmbeddedTable& table, std::string_view request_path);

// "text/html", "text/javascript" or "text/css" by the file's extension;
// "application/octet-stream" for anything else.
std::string_view embedded_content_type(std::string_view path);

// Whether the file is a page (an ".html" file), sent with the policy.
bool is_embedded_page(std::string_view path);

// "default-src 'self'; script-src 'self' {hashes}; style-src 'self';
// img-src 'self' data:; connect-src 'none'" (commands travel by the host's
// message handler, so pages need no connection of their own).
std::string page_policy(const EmbeddedTable& table);

// The file's content; the error says why the stream did not decompress to
// its recorded size.
std::expected<std::string, std::string> decompress_embedded(const EmbeddedFile& file);

struct ServedFile {
  std::string path;          // the table path it came from
  std::string content_type;  // embedded_content_type
  std::string body;
  std::optional<std::string> policy;  // page_policy for a page, else nothing
};

// Everything a request of the window gets.
std::expected<ServedFile, std::string> serve_embedded(const EmbeddedTable& table,
                                                      std::string_view request_path);

}  // namespace tw
