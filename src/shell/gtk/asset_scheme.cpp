// Serving the embedded page over the kelvad scheme.
#include "shell/gtk/asset_scheme.h"

#include <brotli/decode.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/guard.h"

namespace kelvad::shell::gtk {

bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  return uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/';
}

std::optional<std::string> decode_asset(const config::Asset& asset) {
  // The buffer has exactly the recorded decoded size. The decoder writes at most that many bytes
  // and puts the count written into size. A stream needing more fails, and one yielding fewer
  // leaves size short; both are rejected.
  std::string out(asset.decoded_size, '\0');
  size_t size = out.size();
  auto rc = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.decoded_size) return std::nullopt;
  return out;
}

namespace {

void fail_request(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* table = static_cast<const config::AssetTable*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the host "app" exists: another host would be another origin.
  if (!is_own_origin(uri)) return fail_request(request, "unknown host");
  const char* path = webkit_uri_scheme_request_get_path(request);
  // An absent or empty path is looked up as "/". The table decides what "/" serves.
  const config::Asset* asset = table->lookup(path && *path ? path : "/");
  if (!asset) return fail_request(request, "no page");
  auto bytes = decode_asset(*asset);
  if (!bytes) return fail_request(request, "damaged page asset");

  // The stream frees the string once WebKit has read it.
  auto* held = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(held->data(), held->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  g_bytes_unref(body);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(held->size())));
  std::string type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The response's content type stays the bare type. Only the explicit header gets the charset,
  // and only for text types: "text/html" becomes "text/html; charset=utf-8".
  std::string full_type = type.starts_with("text/") ? type + "; charset=utf-8" : type;
  soup_message_headers_append(headers, "Content-Type", full_type.c_str());
  // A module script loaded with `crossorigin` is a CORS request.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  // If serving fails inside, guarded reports it, and the request is finished with an error instead
  // of being left open.
  if (!guarded("asset request", [&] { serve_asset(request, data); })) fail_request(request, "page asset failed");
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const config::AssetTable* table) {
  std::string scheme(kScheme);
  // The table is handed over as user data with no destroy function, so it must outlive the web
  // context.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, const_cast<config::AssetTable*>(table), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marking the scheme secure lets the page count as a secure context. CORS-enabled lets the
  // Access-Control header above apply to crossorigin module loads.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace kelvad::shell::gtk
