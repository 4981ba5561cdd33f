#include "app/ui_packing.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tw {

std::string lf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string script_hash_source(std::string_view script_text) {
  const std::string text = lf_line_ends(script_text);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), length) + "'";
}

std::expected<std::string, std::string> brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty())
    out.resize(bytes.size() + 1024);  // the bound overflowed: cannot happen for our files
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::unexpected(std::string("brotli could not compress the data"));
  }
  out.resize(size);
  return out;
}

}  // namespace tw
