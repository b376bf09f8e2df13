#pragma once
// A TCP relay in front of the test's PostgreSQL server that can go silent the way a crashed
// database host or a dropped path does: cut() ends every relayed session at the server (which
// sees its sessions end and lets their locks go) while the clients' connections stay open with
// nothing coming through them, no reset, no reply. Connections made after the cut are relayed
// as before (the server is back, or another path is). hold_replies() keeps what the server sends
// on the way (its work done, its answer late) until release_replies(). refuse() puts the
// server out of reach loudly (sessions closed, new connections closed at once) until serve().
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace jobstest {

class SilentProxy {
 public:
  struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
  };
  explicit SilentProxy(const Endpoint& server)
      : server_(boost::asio::ip::make_address(server.host), server.port),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        released_(ioc_) {
    boost::asio::co_spawn(ioc_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~SilentProxy() {
    ioc_.stop();
    thread_.join();
  }
  SilentProxy(const SilentProxy&) = delete;
  SilentProxy& operator=(const SilentProxy&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  void hold_replies() {
    on_proxy([this] {
      held_ = true;
      released_.expires_at(boost::asio::steady_timer::time_point::max());
    });
  }
  void release_replies() {
    on_proxy([this] {
      held_ = false;
      released_.cancel();
    });
  }

  // The database out of reach, loudly: every relayed session closes at both ends, and every
  // connection made until serve() is closed at once.
  void refuse() {
    on_proxy([this] {
      refusing_ = true;
      for (auto& link : links_) {
        boost::system::error_code ignored;
        link->client.close(ignored);
        link->server.close(ignored);
      }
      links_.clear();
    });
  }
  void serve() {
    on_proxy([this] { refusing_ = false; });
  }

  // Every session relayed so far ends at the server; its client hears nothing from now on.
  void cut() {
    on_proxy([this] {
      for (auto& link : links_) {
        link->silent = true;
        boost::system::error_code ignored;
        link->server.close(ignored);
      }
    });
  }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Link {
    explicit Link(boost::asio::io_context& ioc) : client(ioc), server(ioc) {}
    tcp::socket client, server;
    bool silent = false;
  };

  template <class F>
  void on_proxy(F f) {
    std::promise<void> done;
    boost::asio::post(ioc_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  boost::asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto link = std::make_shared<Link>(ioc_);
      co_await acceptor_.async_accept(link->client, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      if (refusing_) {
        link->client.close(ec);
        continue;
      }
      co_await link->server.async_connect(server_, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) continue;
      links_.push_back(link);
      boost::asio::co_spawn(ioc_, pump(link, true), boost::asio::detached);
      boost::asio::co_spawn(ioc_, pump(link, false), boost::asio::detached);
    }
  }

  // One direction of a link. Once the link is silent, what the client sends goes nowhere and
  // its socket stays open.
  boost::asio::awaitable<void> pump(std::shared_ptr<Link> link, bool upstream) {
    std::array<char, 16384> buffer;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket& from = upstream ? link->client : link->server;
      tcp::socket& to = upstream ? link->server : link->client;
      const std::size_t n =
          co_await from.async_read_some(boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (link->silent) {
        if (ec || !upstream) co_return;
        continue;
      }
      while (!upstream && held_ && !ec) {
        boost::system::error_code ignored;
        co_await released_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      }
      if (!ec)
        co_await boost::asio::async_write(to, boost::asio::buffer(buffer.data(), n),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec && !link->silent) {
        boost::system::error_code ignored;
        link->client.close(ignored);
        link->server.close(ignored);
        co_return;
      }
      if (ec) co_return;
    }
  }

  boost::asio::io_context ioc_;
  tcp::endpoint server_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Link>> links_;
  bool held_ = false;
  bool refusing_ = false;
  boost::asio::steady_timer released_;
  std::thread thread_;
};

}  // namespace jobstest
