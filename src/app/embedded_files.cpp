#include "app/embedded_files.h"

#include <brotli/decode.h>

namespace tw {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

const EmbeddedFile* find_exact(const EmbeddedTable& table, std::string_view path) {
  for (const auto& file : table.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace

const EmbeddedFile* find_embedded_file(const EmbeddedTable& table, std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string name = percent_decoded(path);
  if (ends_with(name, "/")) name.pop_back();
  if (name.starts_with("/")) name.erase(0, 1);
  if (name.empty()) name = "index.html";
  const std::string base = "/" + name;
  for (const std::string& candidate : {base, base + ".html", base + "/index.html"}) {
    if (const EmbeddedFile* file = find_exact(table, candidate)) return file;
  }
  return find_exact(table, "/index.html");
}

std::string_view embedded_content_type(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  return "application/octet-stream";
}

bool is_embedded_page(std::string_view path) {
  return ends_with(path, ".html");
}

std::string page_policy(const EmbeddedTable& table) {
  std::string script_src = "'self'";
  for (const auto& hash : table.script_hashes) {
    script_src += ' ';
    script_src += hash;
  }
  return "default-src 'self'; script-src " + script_src +
         "; style-src 'self'; img-src 'self' data:; connect-src 'none'";
}

std::expected<std::string, std::string> decompress_embedded(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(file.stored.size(), file.stored.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
    return std::unexpected("El archivo " + std::string(file.path) +
                           " del programa está dañado y no se puede mostrar.");
  }
  return out;
}

std::expected<ServedFile, std::string> serve_embedded(const EmbeddedTable& table,
                                                      std::string_view request_path) {
  const EmbeddedFile* file = find_embedded_file(table, request_path);
  if (!file) return std::unexpected(std::string("El programa no trae sus páginas."));
  auto body = decompress_embedded(*file);
  if (!body) return std::unexpected(body.error());
  ServedFile served{.path = std::string(file->path),
                    .content_type = std::string(embedded_content_type(file->path)),
                    .body = std::move(*body)};
  if (is_embedded_page(file->path)) served.policy = page_policy(table);
  return served;
}

}  // namespace tw
