// Requests, responses, header fields, cookies, methods and status texts.
#include "http/body.hpp"
#include "http/cookie.hpp"
#include "http/handler.hpp"
#include "http/headers.hpp"
#include "http/io_error.hpp"
#include "http/method.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/status.hpp"

#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

namespace http {

// ---- methods ----

namespace {
// Holds the data side of an HTTP exchange: method tokens, header fields, cookies, request and
// response accessors, bodies and handler wrappers. Header text lives in a chain of blocks owned by
// the header list, and the fields are views into it. A body starts as a source or a ready string
// in a shared state. The first read fills that state, later reads answer from it, and taking the
// body empties it. While a body is in memory, a lease can count its bytes against a budget with a
// total and a per-client ceiling. Handlers are plain functions from request to response, and
// layers wrap them from the outside in.
constexpr std::array<std::string_view, 10> method_tokens = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE", "OTHER"};
}

// The enum value is the index into method_tokens, so the enumerators and the table must keep the
// same order. Method::other yields "OTHER"; the token a request really carried comes from
// Request::method_name().
std::string_view to_string(Method m) { return method_tokens[static_cast<std::size_t>(m)]; }

// The comparison is case-sensitive, so "GET" gives Method::get while "get" gives Method::other.
Method parse_method(std::string_view token) {
  // The bound stops before the last entry, which is the label for Method::other and not a token to
  // look for.
  for (std::size_t i = 0; i + 1 < method_tokens.size(); ++i)
    if (method_tokens[i] == token) return static_cast<Method>(i);
  return Method::other;
}

// ---- header fields ----

namespace {
// Folds ASCII letters by hand, so the result does not depend on the process locale and bytes above
// 127 pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Strips spaces and tabs at both ends by narrowing the view. Nothing is copied, so the result
// lives as long as the caller's text; input of blanks alone gives an empty view.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Header of one allocation, with the characters following directly behind it. The newest block is
// at the front of the list, and store() appends to that one alone.
struct Headers::Block {
  Block* next;
  std::size_t used;
  std::size_t capacity;
  char* text() { return reinterpret_cast<char*>(this + 1); }
};

namespace {
// The first block of a list: room for the fields of a usual request or answer.
constexpr std::size_t first_block = 512;

// Overwrites line breaks and NUL with spaces, so a stored value stays on one header line. The
// length does not change, which lets callers fix the view's size beforehand.
void clean_in_place(char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') p[i] = ' ';
}
}  // namespace

// Copies text into the front block and returns a view of the copy. Empty text takes no space and
// yields a view with a null pointer. Views handed out earlier stay valid, because a full block is
// left where it is and a new one is put before it.
std::string_view Headers::store(std::string_view text, bool clean) {
  if (text.empty()) return {};
  // The subtraction cannot wrap, since used stays at or below capacity. Space left in the old
  // front block is given up once a new one is added.
  if (!blocks_ || blocks_->capacity - blocks_->used < text.size()) {
    // The source may lie in an older block: blocks never move, so it stays readable.
    const std::size_t capacity = std::max({first_block, text.size(), blocks_ ? 2 * blocks_->capacity : 0});
    auto* b = static_cast<Block*>(::operator new(sizeof(Block) + capacity));
    b->next = blocks_;
    b->used = 0;
    b->capacity = capacity;
    blocks_ = b;
  }
  char* at = blocks_->text() + blocks_->used;
  std::memcpy(at, text.data(), text.size());
  if (clean) clean_in_place(at, text.size());
  blocks_->used += text.size();
  return {at, text.size()};
}

// The next pointer is read before the block is freed, as it lies inside that block. Views in
// fields_ dangle afterwards, so callers drop or replace the fields as well.
void Headers::release() {
  while (blocks_) {
    Block* next = blocks_->next;
    ::operator delete(blocks_);
    blocks_ = next;
  }
}

// The members start out empty, so the assignment's clear() has nothing to free.
Headers::Headers(const Headers& other) { *this = other; }

Headers& Headers::operator=(const Headers& other) {
  // Without this check, clear() would free the very text that is about to be copied.
  if (this == &other) return *this;
  clear();
  std::size_t total = 0;
  // Summing the sizes first gives one block that holds the whole copy. With 10 bytes of names and
  // 30 of values its capacity is 40, and store() below finds room without allocating again.
  for (const auto& f : other.fields_) total += f.name.size() + f.value.size();
  fields_.reserve(other.fields_.size());
  if (total > 0) {
    // One block for the whole copy.
    auto* b = static_cast<Block*>(::operator new(sizeof(Block) + total));
    b->next = nullptr;
    b->used = 0;
    b->capacity = total;
    blocks_ = b;
  }
  // Copied as is, because add() and set() have already cleaned the values.
  for (const auto& f : other.fields_) fields_.push_back(Field{store(f.name, false), store(f.value, false)});
  return *this;
}

// The views need no adjusting: the blocks change owner but stay at their addresses. The source is
// left empty and can be filled again.
Headers::Headers(Headers&& other) noexcept
    : fields_(std::move(other.fields_)), blocks_(std::exchange(other.blocks_, nullptr)) {
  other.fields_.clear();
}

Headers& Headers::operator=(Headers&& other) noexcept {
  if (this != &other) {
    // The old blocks go first, since taking over other.blocks_ would otherwise lose the only
    // pointer to them.
    release();
    fields_ = std::move(other.fields_);
    other.fields_.clear();
    blocks_ = std::exchange(other.blocks_, nullptr);
  }
  return *this;
}

Headers::~Headers() { release(); }

void Headers::clear() {
  fields_.clear();
  release();
}

// Returns the first field with that name, ignoring ASCII case. The view points into a block:
// clear() and destruction end it, and a set() with a value no longer than the old one rewrites the
// bytes under it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return f.value;
  return std::nullopt;
}

// Keeps the order in which the fields were added. Repeated fields such as Cookie come back
// separately and are not joined.
std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.name, name)) out.push_back(f.value);
  return out;
}

// A field with an empty value counts as present, because get() then returns an engaged optional.
bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

// Leaves one field of that name. The first match keeps its place and its spelling of the name, and
// takes the new value; later matches are erased. If there is none, the field is added at the end.
void Headers::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); });
  if (first == fields_.end()) {
    add(name, value);
    return;
  }
  if (value.size() <= first->value.size()) {
    // The replaced value's bytes are this field's own: the new one goes in their place.
    char* at = const_cast<char*>(first->value.data());
    // memmove, because value may be a view of this same field's text and then overlaps its
    // destination. The empty case is skipped, as both pointers may be null there.
    if (!value.empty()) std::memmove(at, value.data(), value.size());
    clean_in_place(at, value.size());
    first->value = std::string_view(value.empty() ? nullptr : at, value.size());
  } else {
    // The longer value goes to fresh space. The old bytes stay unused in their block until the
    // blocks are released.
    first->value = store(value, true);
  }
  // An index is kept because erasing moves elements. The counter is captured by reference, so
  // copies of the predicate made inside the algorithm share it. With matches at 1 and 4, idx is 1
  // and the field at 4 goes.
  auto idx = static_cast<std::size_t>(first - fields_.begin());
  std::size_t i = 0;
  std::erase_if(fields_, [&](const Field& f) { return i++ > idx && iequals(f.name, name); });
}

void Headers::add(std::string_view name, std::string_view value) {
  // Reserving eight at the first add spares the small reallocations while a usual header is
  // filled.
  if (fields_.capacity() == 0) fields_.reserve(8);
  // Both are stored before the field is: a view of either may point into a block.
  const auto n = store(name, false);
  fields_.push_back(Field{n, store(value, true)});
}

// Returns how many fields were dropped. Their text stays in the blocks, so views taken before the
// call remain readable.
std::size_t Headers::remove(std::string_view name) {
  return std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

// ---- cookies ----

std::vector<Cookie> parse_cookie_header(std::string_view header) {
  // Pairs keep their order and duplicates are kept too. For example, a=1; b="x y"; c gives a with
  // 1 and b with x y, while c is dropped for having no equals sign.
  std::vector<Cookie> out;
  while (!header.empty()) {
    auto semi = header.find(';');
    auto pair = trim_ows(header.substr(0, semi));
    // The rest is cut off before the pair is examined, so the continue statements below still make
    // progress.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    // Splitting at the first equals sign leaves later ones in the value: t=ab== gives the value
    // ab==.
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = trim_ows(pair.substr(0, eq));
    auto value = trim_ows(pair.substr(eq + 1));
    if (name.empty()) continue;
    // The length test keeps a lone quote character from being taken as both the opening and the
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out.push_back(Cookie{std::string(name), std::string(value)});
  }
  return out;
}

// Attributes appear only when set, in a fixed order. Name, value, path and domain are written
// exactly as given, without quoting or escaping.
std::string SetCookie::to_string() const {
  std::string out = name_ + "=" + value_;
  if (secure_) out += "; Secure";
  if (http_only_) out += "; HttpOnly";
  if (same_site_) {
    out += "; SameSite=";
    out += *same_site_ == SameSite::strict ? "Strict" : *same_site_ == SameSite::lax ? "Lax" : "None";
  }
  if (path_) out += "; Path=" + *path_;
  if (domain_) out += "; Domain=" + *domain_;
  if (max_age_) out += "; Max-Age=" + std::to_string(*max_age_);
  if (expires_) out += "; Expires=" + *expires_;
  return out;
}

// ---- requests ----

Request::Request(Method method, std::string target) : method_(method) { set_target(std::move(target)); }

// The view points either into the static table or, for Method::other, into this request's own
// token, so it must not outlive the request.
std::string_view Request::method_name() const {
  return method_ == Method::other ? std::string_view(method_token_) : to_string(method_);
}

// The token is kept for Method::other alone; for the known methods it is cleared, so that no stale
// text from an earlier call remains.
void Request::set_method(Method m, std::string_view token) {
  method_ = m;
  method_token_ = m == Method::other ? std::string(token) : std::string();
}

// An empty target becomes "/", so path() has something to return.
void Request::set_target(std::string target) { target_ = target.empty() ? "/" : std::move(target); }

// Cuts at the first question mark without decoding. A target such as "?a=1" has nothing before it
// and yields "/".
std::string_view Request::path() const {
  std::string_view t = target_;
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  return t.empty() ? std::string_view("/") : t;
}

// "/x" and "/x?" both give an empty view, so a caller cannot tell them apart here.
std::string_view Request::query() const {
  std::string_view t = target_;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

// ---- bodies ----

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The bytes held so far go back to their budget before budget_ is overwritten; afterwards they
    // could no longer be returned to it.
    release();
    budget_ = std::move(other.budget_);
    client_ = std::move(other.client_);
    bytes_ = other.bytes_;
    // Zeroing the source keeps it from giving back the bytes that now belong to this lease.
    other.bytes_ = 0;
  }
  return *this;
}

// Takes just the difference: a lease of 100 grown to 150 asks for 50 more. On refusal the lease
// keeps what it had. A lease without a budget cannot grow.
bool BodyBudget::Lease::grow_to(std::uint64_t bytes) {
  if (bytes <= bytes_) return true;
  if (!budget_ || !budget_->take(client_, bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

// Gives back the difference and keeps the lease usable. A size at or above the present one changes
// nothing.
void BodyBudget::Lease::shrink_to(std::uint64_t bytes) {
  if (bytes >= bytes_ || !budget_) return;
  budget_->give(client_, bytes_ - bytes);
  bytes_ = bytes;
}

// Calling this twice is harmless, because bytes_ is zero after the first time.
void BodyBudget::Lease::release() {
  if (budget_ && bytes_ > 0) budget_->give(client_, bytes_);
  bytes_ = 0;
}

// Reserves bytes against both ceilings or changes nothing. Without a client, the total alone is
// checked.
bool BodyBudget::take(const std::optional<asio::ip::address>& client, std::uint64_t bytes) {
  if (bytes == 0) return true;
  std::lock_guard lock(mu_);
  // Changes to used_ happen under mu_, so relaxed order is enough for this load and the later
  // store to act as one step.
  const std::uint64_t used = used_.load(std::memory_order_relaxed);
  // Written as a subtraction because used + bytes could wrap. With capacity 100 and used 80, a
  // request for 30 fails as 80 exceeds 70. The first test keeps the subtraction from going below
  // zero.
  if (bytes > capacity_ || used > capacity_ - bytes) return false;
  if (client) {
    auto it = by_client_.find(*client);
    const std::uint64_t held = it == by_client_.end() ? 0 : it->second;
    if (bytes > per_client_ || held > per_client_ - bytes) return false;
    if (it == by_client_.end()) by_client_.emplace(*client, bytes);
    else it->second += bytes;
  }
  used_.store(used + bytes, std::memory_order_relaxed);
  return true;
}

// The amount must have been taken earlier for the same client, since the counters are unsigned and
// the subtraction is unchecked.
void BodyBudget::give(const std::optional<asio::ip::address>& client, std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  used_.store(used_.load(std::memory_order_relaxed) - bytes, std::memory_order_relaxed);
  if (!client) return;
  // A client's entry is erased when it reaches zero, so the map holds just the clients with bytes
  // in use.
  if (auto it = by_client_.find(*client); it != by_client_.end() && (it->second -= bytes) == 0) by_client_.erase(it);
}

std::uint64_t BodyBudget::in_use_by(const asio::ip::address& client) const {
  std::lock_guard lock(mu_);
  auto it = by_client_.find(client);
  return it == by_client_.end() ? 0 : it->second;
}

// The lease is built after take() succeeds, so it owns exactly what was counted. It shares
// ownership of the budget, which therefore outlives it.
std::optional<BodyBudget::Lease> BodyBudget::reserve(const std::shared_ptr<BodyBudget>& budget,
                                                     std::optional<asio::ip::address> client, std::uint64_t bytes) {
  if (!budget->take(client, bytes)) return std::nullopt;
  return Lease(budget, std::move(client), bytes);
}

std::shared_ptr<BodyBudget> BodyBudget::process_wide() {
  constexpr std::uint64_t capacity = std::uint64_t{256} * 1024 * 1024;
  // 256 MiB in total and 32 MiB per client. The static is initialised once, even when several
  // threads make the first call together.
  static const auto shared = std::make_shared<BodyBudget>(capacity, capacity / 8);
  return shared;
}

namespace detail {
// State of one body, shared between the request and the coroutines reading it. A non-null source
// means nothing has been read yet.
struct BodyState {
  std::shared_ptr<BodySource> source;  // null once read, or for a body set in code
  std::optional<std::uint64_t> announced;
  std::string text;
  // Counts the bytes of text against a budget; it moves along with the text when the body is
  // taken.
  std::optional<BodyBudget::Lease> lease;
  std::optional<BodyError> error;
  bool reading = false;
  bool taken = false;  // handed over by take_body()
};
}  // namespace detail

namespace {

// Parameters are taken by value so they live in the coroutine frame across the suspension. The
// returned view points into st->text, which must stay alive and unmoved while the view is used.
asio::awaitable<hv::Result<std::string_view, BodyError>> read_body_of(std::shared_ptr<detail::BodyState> st,
                                                                       std::uint64_t limit,
                                                                       std::optional<asio::ip::address> client) {
  using R = hv::Result<std::string_view, BodyError>;
  if (!st) co_return R(std::string_view());
  if (st->taken) co_return std::unexpected(BodyError::failed("the body has been handed over"));
  // A failed read cannot be repeated, as its source is used up, so the first error is given again.
  if (st->error) co_return std::unexpected(*st->error);
  if (st->reading) co_return std::unexpected(BodyError::failed("the body is being read already"));
  if (st->source) {
    // Set before suspending, so that a second read started meanwhile is refused and does not find
    // a half-filled text.
    st->reading = true;
    auto source = std::move(st->source);
    auto done = co_await source->read(limit, std::move(client), st->text, st->lease);
    st->reading = false;
    if (!done) {
      st->text.clear();
      st->error = done.error();
      co_return std::unexpected(std::move(done).error());
    }
  } else if (st->text.size() > limit) {
    co_return std::unexpected(BodyError::too_large(limit));
  }
  co_return R(std::string_view(st->text));
}

// Reads the body if that has not happened yet, then moves text and lease out together so the bytes
// stay counted while the new owner holds them.
asio::awaitable<hv::Result<OwnedBody, BodyError>> take_body_of(std::shared_ptr<detail::BodyState> st,
                                                                std::uint64_t limit,
                                                                std::optional<asio::ip::address> client) {
  auto text = co_await read_body_of(st, limit, std::move(client));
  if (!text) co_return std::unexpected(std::move(text).error());
  OwnedBody out;
  if (st) {
    out.text = std::move(st->text);
    out.lease = std::move(st->lease);
    // A moved-from string has an unspecified value, so it is reset explicitly. From here on, taken
    // makes further reads fail.
    st->text = std::string();
    st->lease.reset();
    st->taken = true;
  }
  co_return out;
}

}  // namespace

// Not a coroutine itself: the arguments are evaluated here, and the awaitable holds the body state
// by shared pointer. Without a set limit, the largest 64-bit value stands in.
asio::awaitable<hv::Result<std::string_view, BodyError>> Request::read_body() const {
  return read_body_of(body_, body_limit_.value_or(std::numeric_limits<std::uint64_t>::max()), body_client());
}

asio::awaitable<hv::Result<OwnedBody, BodyError>> Request::take_body() const {
  return take_body_of(body_, body_limit_.value_or(std::numeric_limits<std::uint64_t>::max()), body_client());
}

// An explicitly set client wins over the peer address. With neither, the result is empty and the
// body counts against the total alone.
std::optional<asio::ip::address> Request::body_client() const {
  if (body_client_) return body_client_;
  if (!peer_) return std::nullopt;
  const auto& a = peer_->address;
  // An IPv4 peer on a dual-stack socket shows up as a mapped IPv6 address. Turning it back gives
  // the client one budget entry for both forms.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Starts a fresh state, so an earlier source, error or taken mark is gone.
void Request::set_body(std::string body) {
  body_ = std::make_shared<detail::BodyState>();
  body_->text = std::move(body);
}

std::optional<std::uint64_t> Request::announced_length() const { return body_ ? body_->announced : std::nullopt; }

// Answers without reading. For an unread body it goes by the announced length; if none was
// announced it returns false, and an overrun then shows up in read_body().
bool Request::body_too_large() const {
  if (!body_ || !body_limit_) return false;
  if (body_->source) return body_->announced && *body_->announced > *body_limit_;
  return body_->text.size() > *body_limit_;
}

void Request::attach_body(std::shared_ptr<detail::BodySource> source, std::optional<std::uint64_t> announced) {
  body_ = std::make_shared<detail::BodyState>();
  body_->source = std::move(source);
  body_->announced = announced;
}

// Accepts application/json and application subtypes ending in +json, ignoring case and parameters:
// "application/problem+json; charset=utf-8" passes, "text/json" does not.
bool Request::has_json_content_type() const {
  auto ct = headers_.get("content-type");
  if (!ct) return false;
  auto mime = trim_ows(ct->substr(0, ct->find(';')));
  if (iequals(mime, "application/json")) return true;
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  auto sub = mime.substr(slash + 1);
  return iequals(mime.substr(0, slash), "application") && sub.size() >= 5 &&
         iequals(sub.substr(sub.size() - 5), "+json");
}

// Names are compared exactly, and the first match wins. The view points into params_, so replacing
// the parameters ends it.
std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Decodes in one pass and copies malformed escapes through: "100%" and "%zz" stay as they are.
// Output is not scanned again, so "%2B" becomes a plus sign even when plus signs are read as
// spaces.
std::string lenient_percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plus_as_space && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keeps pairs in order, duplicates included. A key without an equals sign gets an empty value:
// "a=1&b" gives a with 1 and b with nothing.
Params Request::query_params() const {
  Params out;
  auto q = query();
  if (q.empty()) return out;
  auto parsed = boost::urls::parse_query(boost::urls::string_view(q.data(), q.size()));
  if (parsed) {
    boost::urls::encoding_opts opt;
    opt.space_as_plus = true;
    for (auto p : *parsed) {
      std::string key = p.key.decode(opt);
      std::string value = p.has_value ? p.value.decode(opt) : std::string();
      out.emplace_back(std::move(key), std::move(value));
    }
    return out;
  }
  // Reached when the strict parser rejects the query, for instance over a bad escape, so that the
  // readable pairs are not lost with it.
  while (true) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    auto eq = pair.find('=');
    out.emplace_back(lenient_percent_decode(pair.substr(0, eq), true),
                     eq == std::string_view::npos ? std::string() : lenient_percent_decode(pair.substr(eq + 1), true));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// Parses the whole query on each call; for several names, call query_params() once. The first
// match wins.
std::optional<std::string> Request::query_param(std::string_view name) const {
  for (auto& [k, v] : query_params())
    if (k == name) return std::move(v);
  return std::nullopt;
}

std::vector<Cookie> Request::cookies() const {
  std::vector<Cookie> out;
  for (auto h : headers_.get_all("cookie")) {
    auto part = parse_cookie_header(h);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // Looks through the Cookie fields in order and stops at the first match, so later fields are not
  // parsed.
  for (auto h : headers_.get_all("cookie"))
    for (auto& c : parse_cookie_header(h))
      if (c.name == name) return std::move(c.value);
  return std::nullopt;
}

// Compares whole comma-separated items, so "close" is found in "upgrade, Close" but not in
// "closed".
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (iequals(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool Request::keep_alive() const {
  for (auto v : headers_.get_all("connection")) {
    // close is looked for first, so "keep-alive, close" in one field ends the connection.
    if (lists_token(v, "close")) return false;
    if (lists_token(v, "keep-alive")) return true;
  }
  return version_ >= 11;
}

// ---- responses ----

Response::Response(int status, std::string body, std::string_view content_type)
    : status_(status), body_(std::move(body)) {
  headers_.set("content-type", content_type);
}

Response Response::json(int status, std::string body, std::string_view content_type) {
  return Response(status, std::move(body), content_type);
}

Response Response::text(int status, std::string body, std::string_view content_type) {
  return Response(status, std::move(body), content_type);
}

// Uses add() where set() would replace the earlier cookie: each Set-Cookie needs a field of its
// own.
void Response::add_cookie(const SetCookie& cookie) { headers_.add("set-cookie", cookie.to_string()); }

// ---- handlers and layers ----

Handler wrap(Handler inner, const std::vector<Layer>& layers) {
  // Wraps from the back, which makes the first layer the outermost. With layers A and B the result
  // is A(B(inner)), and A sees the request first.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) inner = (*it)(std::move(inner));
  return inner;
}

Layer stack(std::vector<Layer> layers) {
  return [layers = std::move(layers)](Handler inner) { return wrap(std::move(inner), layers); };
}

namespace {
// The pointer is a parameter, so the coroutine frame keeps the response alive until it has been
// copied, even if the handler is destroyed meanwhile.
asio::awaitable<Response> answer_copy(std::shared_ptr<const Response> r) { co_return *r; }
}  // namespace

Handler respond_with(Response response) {
  auto shared = std::make_shared<const Response>(std::move(response));
  return [shared](Request) { return answer_copy(shared); };
}

Layer limit_body(std::uint64_t limit) {
  return [limit](Handler next) -> Handler {
    return [limit, next = std::move(next)](Request req) {
      auto current = req.body_limit();
      // Limits can tighten but not widen: 10 outside 5 and 5 outside 10 both leave 5 for the
      // handler.
      req.set_body_limit(current ? std::min(*current, limit) : limit);
      return next(std::move(req));
    };
  };
}

// ---- status texts ----

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// ---- I/O errors ----

std::string IoError::to_string() const {
  // The numeric code is added for operating system errors alone, where the number is useful for
  // lookup. On Linux, value 2 reads "No such file or directory (os error 2)".
  std::string text = code.message();
  if (code.category() == boost::system::system_category() ||
      code.category() == boost::system::generic_category())
    text += " (os error " + std::to_string(code.value()) + ")";
  return text;
}

}  // namespace http
