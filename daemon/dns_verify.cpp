// The TXT verifiers. The resolver is c-ares driven from the daemon's executor: c-ares owns its
// sockets and tells us (socket-state callback) which ones to watch; we wait on them with Asio
// and hand readiness and time-outs back to c-ares. A c-ares channel is not thread-safe, so
// everything that touches it runs on one strand.
#include "daemon/dns_verify.hpp"

#include "common/text.hpp"

#include <ares.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

namespace halvenord {
namespace asio = boost::asio;

namespace {

// A lookup returns at most this many texts.
constexpr std::size_t max_texts = 32;
// No answer is kept longer than a day, whatever its TTL.
constexpr std::uint32_t max_cache_ttl = 86400;

constexpr int type_txt = 16;
constexpr int type_soa = 6;
constexpr int class_in = 1;

// What one answer says: the texts (or the resolver's error text) and how long it may be kept.
struct Answer {
  std::optional<std::vector<std::string>> texts;
  std::string error;  // when there are no texts
  std::uint32_t ttl = 0;  // 0: not kept
};

// A bounds-checked walk over a DNS message.
class MessageReader {
 public:
  MessageReader(const unsigned char* data, int size)
      : data_(data), size_(data == nullptr || size < 0 ? 0 : static_cast<std::size_t>(size)) {}

  struct Counts {
    std::uint16_t answers = 0;
    std::uint16_t authority = 0;
  };
  // Reads the header and steps over the question section; the sizes of the next two sections.
  std::optional<Counts> skip_questions() {
    skip(4);
    const std::uint16_t questions = u16();
    Counts out{u16(), u16()};
    skip(2);
    for (std::uint16_t i = 0; i < questions && ok_; ++i) {
      skip_name();
      skip(4);
    }
    if (!ok_) return std::nullopt;
    return out;
  }

  bool ok() const { return ok_; }
  std::size_t at() const { return at_; }
  std::uint8_t u8() {
    if (!need(1)) return 0;
    return data_[at_++];
  }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    const auto v = static_cast<std::uint16_t>((data_[at_] << 8) | data_[at_ + 1]);
    at_ += 2;
    return v;
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  void skip(std::size_t n) {
    if (need(n)) at_ += n;
  }
  std::string_view bytes(std::size_t n) {
    if (!need(n)) return {};
    std::string_view out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }
  // Skips a (possibly compressed) domain name without following its pointer.
  void skip_name() {
    for (int labels = 0; ok_ && labels < 128; ++labels) {
      const std::uint8_t len = u8();
      if ((len & 0xC0) == 0xC0) {
        skip(1);
        return;
      }
      if ((len & 0xC0) != 0) break;
      if (len == 0) return;
      skip(len);
    }
    ok_ = false;
  }

 private:
  bool need(std::size_t n) {
    if (!ok_ || size_ - at_ < n) ok_ = false;
    return ok_;
  }
  const unsigned char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The TXT character-strings of the answer section, in order (valid UTF-8 only, at most 32), and
// the shortest TTL of the section's records.
std::optional<Answer> read_positive(const unsigned char* buf, int len) {
  MessageReader r(buf, len);
  const auto counts = r.skip_questions();
  if (!counts) return std::nullopt;
  const std::uint16_t answers = counts->answers;
  Answer out;
  out.texts.emplace();
  std::optional<std::uint32_t> ttl;
  for (std::uint16_t i = 0; i < answers && r.ok(); ++i) {
    r.skip_name();
    const std::uint16_t type = r.u16();
    const std::uint16_t klass = r.u16();
    const std::uint32_t record_ttl = r.u32();
    const std::uint16_t rdlength = r.u16();
    if (!r.ok()) break;
    ttl = std::min(ttl.value_or(record_ttl), record_ttl);
    const std::size_t end = r.at() + rdlength;
    if (type != type_txt || klass != class_in) {
      r.skip(rdlength);
      continue;
    }
    while (r.ok() && r.at() < end) {
      const std::uint8_t n = r.u8();
      const std::string_view text = r.bytes(n);
      if (r.ok() && out.texts->size() < max_texts && hv::text::is_valid_utf8(text)) out.texts->emplace_back(text);
    }
    if (r.at() != end) return std::nullopt;
  }
  if (!r.ok()) return std::nullopt;
  out.ttl = std::min(ttl.value_or(0), max_cache_ttl);
  return out;
}

// How long a negative answer holds: the SOA of its authority section, min(TTL, MINIMUM).
std::uint32_t negative_ttl(const unsigned char* buf, int len) {
  MessageReader r(buf, len);
  const auto counts = r.skip_questions();
  if (!counts) return 0;
  const std::uint16_t answers = counts->answers;
  const std::uint16_t authority = counts->authority;
  for (std::uint32_t i = 0; i < std::uint32_t(answers) + authority && r.ok(); ++i) {
    r.skip_name();
    const std::uint16_t type = r.u16();
    r.skip(2);
    const std::uint32_t ttl = r.u32();
    const std::uint16_t rdlength = r.u16();
    const std::size_t end = r.at() + rdlength;
    if (type != type_soa || i < answers) {
      r.skip(rdlength);
      continue;
    }
    r.skip_name();
    r.skip_name();
    r.skip(16);
    const std::uint32_t minimum = r.u32();
    if (!r.ok() || r.at() != end) return 0;
    return std::min({ttl, minimum, max_cache_ttl});
  }
  return 0;
}

Answer answer_of(int status, const unsigned char* buf, int len, const std::string& name) {
  switch (status) {
    case ARES_SUCCESS:
      if (auto positive = read_positive(buf, len)) return std::move(*positive);
      return Answer{std::nullopt, "malformed answer for " + name, 0};
    case ARES_ENOTFOUND:
      return Answer{std::nullopt, fmt::format("no record found for {} TXT: NXDOMAIN", name), negative_ttl(buf, len)};
    case ARES_ENODATA:
      return Answer{std::nullopt, fmt::format("no record found for {} TXT", name), negative_ttl(buf, len)};
    default:
      return Answer{std::nullopt, ares_strerror(status), 0};
  }
}

TxtResult result_of(const Answer& a) {
  if (a.texts) return *a.texts;
  return std::unexpected(classify_resolver_error(a.error));
}

// Answers by lower-case name, each until its TTL runs out; the least recently used goes first
// when the cache is full.
class AnswerCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AnswerCache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<Answer> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (it == entries_.end()) return std::nullopt;
    if (it->expires <= now) {
      entries_.erase(it);
      return std::nullopt;
    }
    it->used = now;
    return it->answer;
  }

  void put(const std::string& key, const Answer& answer) {
    if (answer.ttl == 0 || capacity_ == 0) return;
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::erase_if(entries_, [&](const Entry& e) { return e.key == key || e.expires <= now; });
    if (entries_.size() >= capacity_) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.used < b.used; }));
    }
    entries_.push_back({key, answer, now + std::chrono::seconds(answer.ttl), now});
  }

 private:
  struct Entry {
    std::string key;
    Answer answer;
    Clock::time_point expires;
    Clock::time_point used;
  };
  std::mutex mutex_;
  std::size_t capacity_;
  std::vector<Entry> entries_;
};

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;

// One query in flight: where its answer goes.
struct Query {
  std::shared_ptr<Done> done;
  std::string name;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* buf, int len) {
  std::unique_ptr<Query> query(static_cast<Query*>(arg));
  query->done->try_send(boost::system::error_code{}, answer_of(status, buf, len, query->name));
}

}  // namespace

std::string DnsVerifyError::to_string() const {
  switch (kind) {
    case Kind::NotFound:
      return "not found";
    case Kind::Timeout:
      return "timeout";
    case Kind::Other:
      return text;
  }
  return text;
}

DnsVerifyError classify_resolver_error(std::string_view text) {
  if (text.find("no record found") != std::string_view::npos || text.find("NXDOMAIN") != std::string_view::npos)
    return DnsVerifyError::not_found();
  if (hv::text::ascii_lower(text).find("timeout") != std::string::npos) return DnsVerifyError::timeout();
  return DnsVerifyError::other(std::string(text));
}

asio::awaitable<TxtResult> StubDnsVerifier::lookup_txt(std::string) { co_return std::vector<std::string>{token_}; }

// ---- the resolver -------------------------------------------------------------------------

struct ResolverDnsVerifier::Engine : std::enable_shared_from_this<Engine> {
  // One socket c-ares asked us to watch.
  struct Watch {
    explicit Watch(asio::posix::stream_descriptor d) : desc(std::move(d)) {}
    asio::posix::stream_descriptor desc;
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;
    bool open = true;
  };

  Engine(asio::any_io_executor ex, std::size_t cache_size)
      : strand(asio::make_strand(ex)), timer(strand), cache(cache_size) {}

  ~Engine() {
    closed = true;
    // c-ares closes its sockets itself: give them back without closing them.
    for (auto& [fd, w] : watches) {
      w->open = false;
      boost::system::error_code ignored;
      w->desc.cancel(ignored);
      w->desc.release();
    }
    watches.clear();
    timer.cancel();
    // Queries still in flight are answered ARES_EDESTRUCTION.
    if (channel != nullptr) ares_destroy(channel);
  }

  static void socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Engine*>(data);
    if (self->closed) return;
    auto it = self->watches.find(fd);
    if (!readable && !writable) {
      if (it == self->watches.end()) return;
      auto w = it->second;
      self->watches.erase(it);
      w->open = false;
      boost::system::error_code ignored;
      w->desc.cancel(ignored);
      w->desc.release();
      return;
    }
    if (it == self->watches.end()) {
      asio::posix::stream_descriptor desc(self->strand);
      boost::system::error_code ec;
      desc.assign(fd, ec);
      if (ec) return;  // c-ares times the query out
      it = self->watches.emplace(fd, std::make_shared<Watch>(std::move(desc))).first;
    }
    auto w = it->second;
    w->want_read = readable != 0;
    w->want_write = writable != 0;
    self->arm(w);
    // The socket may be ready already (a connection that can take more data raises no new
    // edge): look at it once c-ares is done with this call.
    asio::post(self->strand, [self = self->shared_from_this(), w] { self->ready(w, {}); });
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if (!w->open) return;
    if (w->want_read && !w->reading) {
      w->reading = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_read,
                         asio::bind_executor(strand, [self = shared_from_this(), w](boost::system::error_code ec) {
                           w->reading = false;
                           self->ready(w, ec);
                         }));
    }
    if (w->want_write && !w->writing) {
      w->writing = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_write,
                         asio::bind_executor(strand, [self = shared_from_this(), w](boost::system::error_code ec) {
                           w->writing = false;
                           self->ready(w, ec);
                         }));
    }
  }

  // A watched socket may be ready. The reactor reports readiness by edges, and a wait started
  // after data arrived sees no edge: so the next wait starts first, and then the socket itself
  // is asked, and handed to c-ares, until it has nothing more.
  void ready(const std::shared_ptr<Watch>& w, boost::system::error_code ec) {
    if (closed || !w->open || ec == asio::error::operation_aborted) return;
    arm(w);
    const int fd = w->desc.native_handle();
    for (int round = 0; round < 64 && w->open; ++round) {
      pollfd p{fd, static_cast<short>((w->want_read ? POLLIN : 0) | (w->want_write ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 0) <= 0 || p.revents == 0) break;
      const bool in = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      const bool out = (p.revents & POLLOUT) != 0;
      ares_process_fd(channel, in ? fd : ARES_SOCKET_BAD, out ? fd : ARES_SOCKET_BAD);
    }
    if (w->open) arm(w);
    schedule();
  }

  // Arms the timer for c-ares's next time-out (none when no query is in flight).
  void schedule() {
    if (closed) return;
    timeval tv{};
    if (ares_timeout(channel, nullptr, &tv) == nullptr) {
      timer.cancel();
      return;
    }
    timer.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer.async_wait(asio::bind_executor(strand, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted || self->closed) return;
      ares_process_fd(self->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->schedule();
    }));
  }

  // On the strand.
  void start(std::string name, std::shared_ptr<Done> done) {
    if (closed) {
      done->try_send(boost::system::error_code{}, Answer{std::nullopt, ares_strerror(ARES_EDESTRUCTION), 0});
      return;
    }
    auto* query = new Query{std::move(done), std::move(name)};
    ares_query(channel, query->name.c_str(), class_in, type_txt, &on_answer, query);
    schedule();
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  ares_channel channel = nullptr;
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches;
  AnswerCache cache;
  bool closed = false;
};

hv::Result<std::shared_ptr<ResolverDnsVerifier>, std::string> ResolverDnsVerifier::create(asio::any_io_executor ex,
                                                                                         ResolverConfig config) {
  static const int library = ares_library_init(ARES_LIB_INIT_ALL);
  if (library != ARES_SUCCESS) return std::unexpected(std::string("c-ares: ") + ares_strerror(library));
  if (config.servers.empty()) return std::unexpected(std::string("no name servers"));

  auto engine = std::make_shared<Engine>(std::move(ex), config.cache_size);
  ares_options options{};
  options.timeout = static_cast<int>(config.query_timeout.count());
  options.tries = 1;  // each server once, in turn
  options.sock_state_cb = &Engine::socket_state;
  options.sock_state_cb_data = engine.get();
  const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB;
  if (const int rc = ares_init_options(&engine->channel, &options, mask); rc != ARES_SUCCESS) {
    engine->channel = nullptr;
    return std::unexpected(std::string("c-ares: ") + ares_strerror(rc));
  }
  std::string csv;
  for (const auto& s : config.servers) {
    if (!csv.empty()) csv += ',';
    csv += s;
  }
  if (const int rc = ares_set_servers_ports_csv(engine->channel, csv.c_str()); rc != ARES_SUCCESS)
    return std::unexpected(fmt::format("name servers {}: {}", csv, ares_strerror(rc)));
  return std::shared_ptr<ResolverDnsVerifier>(new ResolverDnsVerifier(std::move(engine)));
}

ResolverDnsVerifier::ResolverDnsVerifier(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

ResolverDnsVerifier::~ResolverDnsVerifier() = default;

asio::awaitable<TxtResult> ResolverDnsVerifier::lookup_txt(std::string name) {
  if (name.find('\0') != std::string::npos) co_return result_of(Answer{std::nullopt, ares_strerror(ARES_EBADNAME), 0});
  const std::string key = hv::text::ascii_lower(name);
  if (auto cached = engine_->cache.get(key)) co_return result_of(*cached);

  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  asio::post(engine_->strand, [engine = engine_, name, done]() mutable { engine->start(std::move(name), done); });
  auto [ec, answer] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(DnsVerifyError::other("lookup abandoned: " + ec.message()));
  engine_->cache.put(key, answer);
  co_return result_of(answer);
}

}  // namespace halvenord
