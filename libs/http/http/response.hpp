#pragma once
// An HTTP response as handlers and middleware build it.
#include "http/cookie.hpp"
#include "http/extensions.hpp"
#include "http/headers.hpp"

#include <functional>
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

  // Hands the body to `f` once the server is done with it (written, or the connection failed):
  // a handler whose body lives in a buffer kept for reuse takes the buffer back there.
  void on_body_done(std::function<void(std::string&&)> f) { body_done_ = std::move(f); }
  // Called by the server: the body goes to the function set above, if any.
  void body_done() {
    if (!body_done_) return;
    auto f = std::move(body_done_);
    body_done_ = nullptr;
    f(std::move(body_));
  }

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
  std::function<void(std::string&&)> body_done_;
};

}  // namespace http
