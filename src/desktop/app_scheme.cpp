#include "desktop/app_scheme.h"

#include <libsoup/soup.h>

#include <memory>
#include <optional>

#include "desktop/navigation_rules.h"

namespace tw {

std::optional<std::string> app_request_path(std::string_view uri) {
  if (!is_app_origin(uri)) return std::nullopt;
  std::string_view rest = uri.substr(uri.find("//") + 2);
  const std::size_t start = rest.find_first_of("/?#");
  if (start == std::string_view::npos) return std::string("/");
  std::string path(rest.substr(start));
  if (path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

namespace {

void fail_request(WebKitURISchemeRequest* request, const std::string& why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void answer_request(WebKitURISchemeRequest* request, const FileServer& serve) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto path = app_request_path(uri == nullptr ? "" : uri);
  if (!path) {
    fail_request(request, "not an address of this program");
    return;
  }
  auto file = serve(*path);
  if (!file) {
    fail_request(request, file.error());
    return;
  }
  // The body moves into the bytes, which the stream keeps until WebKit is done.
  auto* body = new std::string(std::move(file->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The files are UTF-8; without the charset WebKit would guess.
  const std::string type = file->content_type + "; charset=utf-8";
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  if (file->policy) {
    soup_message_headers_replace(headers, "Content-Security-Policy", file->policy->c_str());
  }
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_response_set_status(response, 200, nullptr);

  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, FileServer serve) {
  const std::string scheme(kAppScheme);
  auto* server = new FileServer(std::move(serve));
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        try {
          answer_request(request, *static_cast<FileServer*>(data));
        } catch (const std::exception& e) {
          fail_request(request, e.what());
        }
      },
      server, [](gpointer data) { delete static_cast<FileServer*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tw
