#pragma once
// An HTTP response as handlers and middleware build it.
#include "http/cookie.hpp"
#include "http/extensions.hpp"
#include "http/headers.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace http {

namespace detail {
struct Upgrade;
}

class Response {
 public:
  Response() = default;
  explicit Response(int status) : status_(status) {}
  Response(int status, std::string body, std::string_view content_type);

  // A response with a body and the given content type ("application/json" unless told;
  // "application/problem+json" for problem documents).
  static Response json(int status, std::string body,
                       std::string_view content_type = "application/json");
  static Response text(int status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");

  int status() const { return status_; }
  void set_status(int s) { status_ = s; }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }

  // The server sets content-length from the body; a content-length or transfer-encoding
  // field set here is not sent.
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

  // Appends a set-cookie field.
  void add_cookie(const SetCookie& cookie);

  Extensions& extensions() { return extensions_; }
  const Extensions& extensions() const { return extensions_; }

  // Set by WebSocketUpgrade::accept (http/websocket.hpp); read by the server.
  const std::shared_ptr<detail::Upgrade>& upgrade() const { return upgrade_; }
  void set_upgrade(std::shared_ptr<detail::Upgrade> u) { upgrade_ = std::move(u); }

 private:
  int status_ = 200;
  Headers headers_;
  std::string body_;
  Extensions extensions_;
  std::shared_ptr<detail::Upgrade> upgrade_;
};

}  // namespace http
