/*
 * Reads one page over https, following redirects itself so that every hop is vetted by
 * WebAccess::vet_url and sent to the address it vetted. Each answer's status and headers settle
 * redirect, failure or content type before read_page_body is called, and the body is then turned
 * into valid UTF-8, converted from HTML when the type names html.
 */
#include "web/fetch_page.h"

#include "util/text.h"
#include "util/utf8.h"
#include "web/html_to_text.h"

namespace tw {
namespace {

// A header value that is text: visible ASCII and tabs only.
bool is_header_text(std::string_view value) {
  // Rejects control bytes other than tab and any byte above 126, so a Location holding raw UTF-8
  // such as /café is treated as missing.
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

bool is_readable_type(std::string_view type) {
  // A missing or non-text content type counts as readable; matching is by substring, so
  // application/xhtml+xml and image/svg+xml both pass.
  if (type.empty()) return true;
  for (std::string_view word : {"html", "text", "json", "xml"})
    if (type.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::expected<std::string, std::string> fetch_page(const WebAccess& access, std::string_view text) {
  auto url = parse_page_url(text);
  if (!url) return std::unexpected("URL inválida");
  // requests counts every request, the first one included, so a chain needing more than
  // MAX_PAGE_REQUESTS requests fails; an empty Location resolves to the same URL and repeats until
  // this cap.
  for (int requests = 0;; ++requests) {
    if (requests == MAX_PAGE_REQUESTS) return std::unexpected("demasiadas redirecciones");
    auto vetted = access.vet_url(*url);
    if (!vetted) return std::unexpected(vetted.error());
    PageClient client = access.page_client(*url, *vetted);
    PageResponse answer = access.send(request_page(client, "GET", *url));
    if (answer.client_error) return std::unexpected(*answer.client_error);
    if (!answer.answered()) return std::unexpected("no respondió");
    long status = answer.response.status;

    // Every 3xx, 304 included, is handled as a redirect, so one without a usable Location fails.
    if (status >= 300 && status <= 399) {
      auto location = answer.response.header("location");
      if (!location || !is_header_text(*location))
        return std::unexpected("redirección sin destino");
      auto next = resolve_page_url(*url, *location);
      if (!next) return std::unexpected("redirección inválida");
      url = std::move(next);
      continue;
    }
    if (status < 200 || status > 299)
      return std::unexpected("respondió HTTP " + std::to_string(status));

    std::string type;
    if (auto header = answer.response.header("content-type"); header && is_header_text(*header))
      type = ascii_lower(*header);
    if (!is_readable_type(type))
      return std::unexpected("tipo de contenido no legible (" + type + ")");
    auto body = read_page_body(answer);
    if (!body) return std::unexpected(body.error());
    std::string page = utf8_lossy(*body);
    // Decoding comes first so html_to_text always gets valid UTF-8; only types containing html are
    // converted, which includes xhtml.
    if (type.find("html") != std::string::npos) page = html_to_text(page);
    return page;
  }
}

}  // namespace tw
