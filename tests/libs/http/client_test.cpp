// The HTTP client against local servers: plain exchanges, time-outs, errors, and TLS with a
// test CA made by openssl at test time.
#include "http/client.hpp"
#include "http/router.hpp"
#include "http_support.hpp"
#include "support/services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace hv::test::http_support;
using http::ClientError;
using http::Method;
using http::Request;
using http::Response;

std::string url(std::uint16_t port, const std::string& path, const std::string& host = "127.0.0.1",
                const std::string& scheme = "http") {
  return scheme + "://" + host + ":" + std::to_string(port) + path;
}

http::Client make_client(http::ClientOptions o = {}) {
  auto c = http::Client::make(std::move(o));
  EXPECT_TRUE(c.has_value());
  return *c;
}

asio::awaitable<hv::Result<http::ClientResponse, ClientError>> fetch(http::Client client, http::ClientRequest req) {
  co_return co_await client.send(std::move(req));
}

class PlainClient : public ServerFixture {
 protected:
  void SetUp() override {
    http::Router r;
    r.route(Method::put, "/echo/{x}", [](Request req) -> asio::awaitable<Response> {
      auto body = co_await req.read_body();
      Response res = Response::text(200, std::string(req.method_name()) + " " + std::string(req.target()) + " " +
                                             std::string(req.header("host").value_or("")) + " " +
                                             std::string(req.header("x-custom").value_or("")) + " " +
                                             std::string(body ? *body : "(unread)"));
      res.headers().add("x-multi", "1");
      res.headers().add("x-multi", "2");
      co_return res;
    });
    r.get("/redirect", [](Request) -> asio::awaitable<Response> {
      Response res(302);
      res.headers().set("location", "/elsewhere");
      co_return res;
    });
    r.get("/unavailable", [](Request) -> asio::awaitable<Response> { co_return Response::text(503, "down"); });
    r.get("/large", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, std::string(100, 'x')); });
    start(r.handler());
  }
};

TEST_F(PlainClient, SendsTheRequestAndReadsTheAnswer) {
  auto client = make_client();
  http::ClientRequest req;
  req.method = Method::put;
  req.url = url(port(), "/echo/a%20b?q=1#fragment");  // the fragment is not sent
  req.headers.set("x-custom", "yes");
  req.headers.set("host", "ignored.example");
  req.body = "payload";
  auto r = hv::test::run_co(ioc, fetch(client, req));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "PUT /echo/a%20b?q=1 127.0.0.1:" + std::to_string(port()) + " yes payload");
  EXPECT_EQ(r->headers.get_all("x-multi"), (std::vector<std::string_view>{"1", "2"}));
}

TEST_F(PlainClient, RedirectsAndErrorStatusesComeBackAsAnswers) {
  auto client = make_client();
  http::ClientRequest req;
  req.url = url(port(), "/redirect");
  auto r = hv::test::run_co(ioc, fetch(client, req));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.get("location").value_or(""), "/elsewhere");
  req.url = url(port(), "/unavailable");
  auto r2 = hv::test::run_co(ioc, fetch(client, req));
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->status, 503);
  EXPECT_EQ(r2->reason, "Service Unavailable");
  EXPECT_EQ(r2->body, "down");
  req.method = Method::head;
  req.url = url(port(), "/large");
  auto r3 = hv::test::run_co(ioc, fetch(client, req));
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(r3->headers.get("content-length").value_or(""), "100");
  EXPECT_EQ(r3->body, "");
}

TEST_F(PlainClient, ResponseBodyLimit) {
  http::ClientOptions o;
  o.max_body = 99;
  auto client = make_client(o);
  http::ClientRequest req;
  req.url = url(port(), "/large");
  auto r = hv::test::run_co(ioc, fetch(client, req));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientError::Kind::protocol);
  EXPECT_EQ(r.error().message, "response body larger than 99 bytes");
}

TEST(Client, Ipv6LiteralsInUrlsAndHostHeader) {
  asio::io_context ioc;
  auto s = http::Server::bind(ioc.get_executor(), tcp::endpoint(asio::ip::make_address("::1"), 0),
                              [](Request req) -> asio::awaitable<Response> {
                                co_return Response::text(200, std::string(req.header("host").value_or("")) + " " +
                                                                  req.peer()->address.to_string());
                              });
  if (!s) GTEST_SKIP() << "no IPv6 loopback: " << s.error().to_string();
  bool done = false;
  asio::co_spawn(ioc, s->run(), [&](std::exception_ptr, hv::Result<void, http::IoError>) { done = true; });
  http::ClientRequest req;
  req.url = "http://[::1]:" + std::to_string(s->port()) + "/";
  auto r = hv::test::run_co(ioc, fetch(make_client(), req));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "[::1]:" + std::to_string(s->port()) + " ::1");
  s->stop();
  while (!done) ioc.run_one_for(std::chrono::milliseconds(20));
}

TEST(Client, InvalidUrlsAreErrors) {
  auto client = make_client();
  for (std::string u : {"not a url", "ftp://example.com/", "http://", "http://user:pw@example.com/", "/relative",
                        "http://example.com:0/", "https://[::1/"}) {
    SCOPED_TRACE(u);
    http::ClientRequest req;
    req.url = u;
    auto r = hv::test::run_co(fetch(client, req));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ClientError::Kind::invalid_url);
    EXPECT_TRUE(r.error().message.starts_with("invalid URL '" + u + "': ")) << r.error().message;
  }
}

TEST(Client, RefusedConnection) {
  asio::io_context ioc;
  std::uint16_t port;
  {
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  http::ClientRequest req;
  req.url = url(port, "/");
  auto r = hv::test::run_co(ioc, fetch(make_client(), req));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientError::Kind::connect);
  EXPECT_EQ(r.error().message, "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_FALSE(r.error().is_timeout());
}

TEST(Client, TotalTimeoutAgainstAServerThatNeverAnswers) {
  asio::io_context ioc;
  tcp::acceptor silent(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<tcp::socket> held;
  std::function<void()> accept_more = [&] {
    silent.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept_more();
    });
  };
  accept_more();
  http::ClientOptions o;
  o.total_timeout = std::chrono::milliseconds(300);
  http::ClientRequest req;
  req.url = url(silent.local_endpoint().port(), "/");
  // The client (and its trust store) is built before the clock starts: only the request is timed.
  auto client = make_client(o);
  auto start = std::chrono::steady_clock::now();
  auto r = hv::test::run_co(ioc, fetch(client, req));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientError::Kind::timeout);
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_EQ(r.error().message, "request timed out after 300ms");
  // The server never answers: without the deadline the call would not end at all (and outlast
  // the test's).
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_EQ(held.size(), 1u);
}

TEST(Client, ConnectTimeoutAgainstAFullListenQueue) {
  asio::io_context ioc;
  tcp::acceptor full(ioc);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);  // never accepted: once the queue is full, new handshakes stall
  auto port = full.local_endpoint().port();
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(ioc);
    fillers.back().async_connect(full.local_endpoint(), [](boost::system::error_code) {});
  }
  ioc.run_for(std::chrono::milliseconds(200));
  ioc.restart();
  http::ClientOptions o;
  o.connect_timeout = std::chrono::milliseconds(300);
  http::ClientRequest req;
  req.url = url(port, "/");
  auto r = hv::test::run_co(ioc, fetch(make_client(o), req));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientError::Kind::connect_timeout);
  EXPECT_EQ(r.error().message, "connect to 127.0.0.1:" + std::to_string(port) + " timed out after 300ms");
  EXPECT_TRUE(r.error().is_timeout());
}

// ---- TLS ----

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A CA and two server certificates signed by it: "good" for localhost and 127.0.0.1,
// "wrong" for wrong.example and 10.9.9.9.
class Tls : public ::testing::Test {
 protected:
  static std::string dir;

  static void SetUpTestSuite() {
    const std::string base = hv::test::temp_dir();
    dir = base + "/tls";
    std::string script = "set -e; mkdir -p '" + dir + "'; cd '" + dir + "'\n" +
                         "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                         "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' "
                         "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign\n"
                         "for n in good wrong; do\n"
                         "  if [ $n = good ]; then san='DNS:localhost,IP:127.0.0.1'; else san='DNS:wrong.example,IP:10.9.9.9'; fi\n"
                         "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $n.key "
                         "-out $n.csr -subj /CN=$n\n"
                         "  printf 'subjectAltName=%s\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' "
                         "\"$san\" > $n.ext\n"
                         "  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 "
                         "-extfile $n.ext\n"
                         "done\n";
    std::ofstream(base + "/make-certs.sh") << script;
    int rc = std::system(("bash '" + base + "/make-certs.sh' >/dev/null 2>&1").c_str());
    ASSERT_EQ(rc, 0) << "openssl failed";
  }

  asio::io_context ioc;
  std::vector<std::string> sni;  // SNI names the server saw ("" for none)

  // Serves HTTPS with the named certificate, one fixed answer per connection.
  std::uint16_t serve(const std::string& cert) {
    ctx_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx_->use_certificate_chain_file(dir + "/" + cert + ".pem");
    ctx_->use_private_key_file(dir + "/" + cert + ".key", asio::ssl::context::pem);
    acceptor_ = std::make_unique<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(ioc, accept_loop(), asio::detached);
    return acceptor_->local_endpoint().port();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_->async_accept(tok);
      if (ec) co_return;
      asio::ssl::stream<tcp::socket> s(std::move(sock), *ctx_);
      auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, tok);
      if (hec) continue;
      const char* name = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
      sni.emplace_back(name ? name : "");
      std::string in;
      auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", tok);
      if (rec) continue;
      std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 6\r\nconnection: close\r\n\r\ntls ok";
      co_await asio::async_write(s, asio::buffer(answer), tok);
      co_await s.async_shutdown(tok);
    }
  }

  http::ClientOptions trusting_test_ca() {
    http::ClientOptions o;
    o.ca_pem = read_file(dir + "/ca.pem");
    o.total_timeout = std::chrono::seconds(10);
    return o;
  }

  hv::Result<http::ClientResponse, ClientError> get(const std::string& u, http::ClientOptions o) {
    auto client = http::Client::make(std::move(o));
    if (!client) return std::unexpected(client.error());
    http::ClientRequest req;
    req.url = u;
    return hv::test::run_co(ioc, fetch(*client, req));
  }

 private:
  std::unique_ptr<asio::ssl::context> ctx_;
  std::unique_ptr<tcp::acceptor> acceptor_;
};
std::string Tls::dir;

TEST_F(Tls, GoodCertificateByNameAndByAddress) {
  auto port = serve("good");
  auto by_name = get(url(port, "/", "localhost", "https"), trusting_test_ca());
  ASSERT_TRUE(by_name.has_value()) << by_name.error().message;
  EXPECT_EQ(by_name->status, 200);
  EXPECT_EQ(by_name->body, "tls ok");
  auto by_ip = get(url(port, "/", "127.0.0.1", "https"), trusting_test_ca());
  ASSERT_TRUE(by_ip.has_value()) << by_ip.error().message;
  EXPECT_EQ(by_ip->body, "tls ok");
  // SNI carries names only.
  EXPECT_EQ(sni, (std::vector<std::string>{"localhost", ""}));
}

TEST_F(Tls, WrongNameOrAddressFails) {
  auto port = serve("wrong");
  struct Case {
    std::string host, detail;
  };
  for (const auto& c : {Case{"localhost", "(hostname mismatch)"}, Case{"127.0.0.1", "(IP address mismatch)"}}) {
    SCOPED_TRACE(c.host);
    auto r = get(url(port, "/", c.host, "https"), trusting_test_ca());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ClientError::Kind::tls);
    EXPECT_TRUE(r.error().message.starts_with("TLS handshake with " + c.host + ": ")) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with(c.detail)) << r.error().message;
  }
}

TEST_F(Tls, UnknownCaFailsAgainstTheSystemStore) {
  auto port = serve("good");
  http::ClientOptions system_store;
  auto r = get(url(port, "/", "localhost", "https"), system_store);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientError::Kind::tls);
  EXPECT_NE(r.error().message.find("certificate verify failed"), std::string::npos) << r.error().message;
}

TEST_F(Tls, UnusableCaPemIsASetupError) {
  http::ClientOptions o;
  o.ca_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  auto c = http::Client::make(o);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, ClientError::Kind::setup);
  EXPECT_TRUE(c.error().message.starts_with("load CA certificate: ")) << c.error().message;
}

TEST_F(Tls, PlainServerBehindHttpsFails) {
  auto plain = std::make_unique<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      ioc,
      [&plain]() -> asio::awaitable<void> {
        auto [ec, s] = co_await plain->async_accept(tok);
        if (ec) co_return;
        std::string answer = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(answer), tok);
      },
      asio::detached);
  auto r = get(url(plain->local_endpoint().port(), "/", "127.0.0.1", "https"), trusting_test_ca());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ClientError::Kind::tls);
}

}  // namespace
