/*
 * Drives the mailcow HTTP API: each operation fills a request body or a path, sends it through
 * `exchange`, and turns the reply into a value or a MailcowError. `exchange` handles the key
 * header, redirects and HTTP status; since the service also reports refusals with a success
 * status, judge_one and judge_list then look inside the reply, while decode and decode_list read
 * data. The filter listing takes another path: its body is streamed piece by piece into a
 * FilterStream, which keeps one mailbox's rows. add_alias and add_filter make a second request to
 * find the id of what they created.
 */
#include "mailcow/client.hpp"

#include "http/client.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <system_error>
#include <utility>

namespace mailcow {

namespace {

namespace asio = boost::asio;

// ---- request bodies, written with their members in declaration order ----

struct AddDomainBody {
  std::string domain;
  std::string description;
  // add_domain sets the domain and description alone, so the values from here on are what each new
  // domain gets. `quota` equals `mailboxes` times `defquota`: 100 × 1024 = 102400.
  std::uint32_t aliases = 100;
  std::uint32_t mailboxes = 100;
  std::uint32_t defquota = 1024;
  std::uint32_t maxquota = 10240;
  std::uint32_t quota = 102400;
  // Switches in these bodies are sent as the numbers 0 and 1, not as JSON booleans.
  std::uint8_t active = 1;
  std::uint32_t rl_value = 0;
  std::string rl_frame = "s";
  std::uint8_t backupmx = 0;
  std::uint8_t relay_all_recipients = 0;
};
// The JSON writer learns the members from this list, so a new field has to be added here too or it
// won't be sent.
BOOST_DESCRIBE_STRUCT(AddDomainBody, (),
                      (domain, description, aliases, mailboxes, defquota, maxquota, quota, active, rl_value, rl_frame,
                       backupmx, relay_all_recipients))

struct EditDomainAttr {
  // The order matters to edit_domain, which fills this struct by position: swapping the first two
  // would still compile and send the quota as the mailbox count.
  std::uint32_t defquota = 0;
  std::uint32_t mailboxes = 0;
  std::uint8_t active = 0;
};
BOOST_DESCRIBE_STRUCT(EditDomainAttr, (), (defquota, mailboxes, active))

struct EditDomainBody {
  // An edit names its targets in `items` and the new values in `attr`; the callers here put one
  // target in the list.
  std::vector<std::string> items;
  EditDomainAttr attr;
};
BOOST_DESCRIBE_STRUCT(EditDomainBody, (), (items, attr))

struct AddMailboxBody {
  std::string local_part;
  std::string domain;
  std::string name;
  std::uint32_t quota = 0;
  // Both fields must carry the same text; add_mailbox copies the first into the second.
  std::string password;
  std::string password2;
  std::uint8_t active = 1;
  std::uint8_t force_pw_update = 0;
  std::uint8_t tls_enforce_in = 1;
  std::uint8_t tls_enforce_out = 1;
};
BOOST_DESCRIBE_STRUCT(AddMailboxBody, (),
                      (local_part, domain, name, quota, password, password2, active, force_pw_update, tls_enforce_in,
                       tls_enforce_out))

struct AddAliasBody {
  std::string address;
  // `goto` is a C++ keyword, hence the underscore; the Traits specialization below restores the
  // name in the JSON. Left empty when `goto_null` is 1.
  std::string goto_;
  std::uint8_t active = 0;
  std::uint8_t goto_null = 0;
};
BOOST_DESCRIBE_STRUCT(AddAliasBody, (), (address, goto_, active, goto_null))

struct AddFilterBody {
  // add_filter fills this by position, and the first four members are all strings, so a changed
  // order would go unnoticed by the compiler.
  std::string username;
  std::string filter_type;
  std::string script_desc;
  std::string script_data;
  std::uint8_t active = 1;
};
BOOST_DESCRIBE_STRUCT(AddFilterBody, (), (username, filter_type, script_desc, script_data, active))

struct AddDomainPolicyBody {
  std::string domain;
  std::string object_from;
  // "wl" for the allow list or "bl" for the other, as chosen in add_domain_policy.
  std::string object_list;
};
BOOST_DESCRIBE_STRUCT(AddDomainPolicyBody, (), (domain, object_from, object_list))

struct SpamScoreAttr {
  // Both thresholds in one string, low first, as spam_score_text writes them: "8,15".
  std::string spam_score;
};
BOOST_DESCRIBE_STRUCT(SpamScoreAttr, (), (spam_score))

struct EditSpamScoreBody {
  std::vector<std::string> items;
  SpamScoreAttr attr;
};
BOOST_DESCRIBE_STRUCT(EditSpamScoreBody, (), (items, attr))

}  // namespace
}  // namespace mailcow

// Must stand in a scope that encloses hv::json, hence the break in namespace mailcow, and ahead of
// the first use of the body with the JSON writer: specializing after that would be ill-formed.
template <>
struct hv::json::Traits<mailcow::AddAliasBody> {
  static constexpr std::string_view rename(std::string_view member) {
    return member == "goto_" ? std::string_view("goto") : member;
  }
};

namespace mailcow {

namespace {

// Ten redirects are followed; an eleventh redirect answer ends the call with an error.
constexpr int redirect_limit = 10;

// Header values may hold tabs, blanks and visible bytes, never other control characters.
bool valid_header_value(std::string_view v) {
  // Bytes are taken as unsigned, so UTF-8 bytes from 0x80 up pass instead of looking like negative
  // numbers below 0x20. Line breaks are refused, so a value can't start a new header line.
  return std::ranges::none_of(v, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

// "{context} response: {message}", or "response: {message}" without a context.
MailcowError drift(std::string_view context, const std::string& message) {
  if (context.empty()) return MailcowError::schema_drift("response: " + message);
  return MailcowError::schema_drift(fmt::format("{} response: {}", context, message));
}

// A body that doesn't parse, or parses to another shape, becomes a schema-drift error that names
// the operation.
template <class T>
MailcowResult<T> decode(const std::string& body, std::string_view context) {
  auto value = hv::json::from_str<T>(body);
  if (!value) return std::unexpected(drift(context, value.error().message));
  return std::move(*value);
}

// A list reply; the service answers an empty collection with "{}".
template <class T>
MailcowResult<std::vector<T>> decode_list(const std::string& body, std::string_view context) {
  // Trimming serves the comparison alone; any other body is decoded as it came. " {}\n" gives an
  // empty list, while "{ }" isn't recognized and goes to the decoder.
  std::string_view trimmed = body;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  if (trimmed == "{}") return std::vector<T>{};
  return decode<std::vector<T>>(body, context);
}

// The first text of a status item's "msg", the service's word for what happened.
std::string code_of(const std::vector<MailcowGenericResponse>& items) {
  // Looks at the first element of each item's `msg` and passes over items where that isn't a
  // string. With no text found the code is empty, and neither already_exists nor not_found can
  // then be true.
  for (const auto& item : items) {
    if (!item.msg.empty() && item.msg.front().is_string()) return std::string(item.msg.front().as_string());
  }
  return {};
}

// A refusal is reported under status 200, whichever success status the reply had, because
// already_exists and not_found test for exactly that. The code is kept apart from the body, so
// shortening the body can't damage it.
MailcowError refusal(const std::string& body, std::string code) {
  auto error = MailcowError::api(200, body);
  error.code = std::move(code);
  return error;
}

// A status reply of one object: success when its type is exactly "success".
MailcowResult<void> judge_one(const std::string& body, std::string_view context) {
  auto reply = decode<MailcowGenericResponse>(body, context);
  if (!reply) return std::unexpected(std::move(reply).error());
  if (reply->type != "success") return std::unexpected(refusal(body, code_of({*reply})));
  return {};
}

// A status reply of a list: success when at least one item's type is exactly "success".
MailcowResult<void> judge_list(const std::string& body, std::string_view context) {
  // One success outweighs failures beside it. An empty list counts as refused, since none_of is
  // true when there is nothing to test; its code is empty.
  auto reply = decode<std::vector<MailcowGenericResponse>>(body, context);
  if (!reply) return std::unexpected(std::move(reply).error());
  if (std::ranges::none_of(*reply, [](const auto& item) { return item.type == "success"; }))
    return std::unexpected(refusal(body, code_of(*reply)));
  return {};
}

// The service's listing of every mailbox's filters, read as it arrives. A row is built (and
// checked for its shape) while it is not yet known whose it is; once its "username" shows it is
// another mailbox's, it is dropped and passed over to its end, whatever its size or shape. The
// rows of `username` are kept, each bounded to `max_row_bytes`; with `ids_only`, only their ids
// are kept, and a row past the bound is read on for its "id" alone. A row past the bound before
// its owner shows is dropped the same way and fails the listing only if it turns out to be one
// to keep (or never shows whose it is). "{}" (the service's empty collection) reads as no rows.
class FilterStream {
 public:
  FilterStream(std::string username, bool ids_only, std::size_t max_row_bytes)
      : parser_(boost::json::parse_options{}, std::move(username), ids_only, max_row_bytes) {}

  // Takes the next piece of the body; a piece may end anywhere, even inside a string or a number,
  // as the parser keeps its place between calls. An error is final and its text goes to the
  // caller.
  hv::Result<void, std::string> feed(std::string_view piece) {
    if (trailing_) return std::unexpected(std::string(trailing_text));
    boost::system::error_code ec;
    const std::size_t used = parser_.write_some(true, piece.data(), piece.size(), ec);
    if (ec) return std::unexpected(failure(ec));
    // The parser stops where the list ends, taking the blanks after it; anything else after it
    // is refused (fed on, it would start a second document).
    if (used < piece.size()) {
      trailing_ = true;
      return std::unexpected(std::string(trailing_text));
    }
    return {};
  }

  // The kept rows (with `ids_only`: rows holding their id and username alone).
  hv::Result<std::vector<FilterRow>, std::string> finish() {
    if (trailing_) return std::unexpected(std::string(trailing_text));
    boost::system::error_code ec;
    static constexpr char none[] = "";
    // Zero bytes with `more` set to false tell the parser that the input is over. A list cut
    // short, or no input at all, is reported as incomplete here.
    parser_.write_some(false, none, 0, ec);
    if (ec) return std::unexpected(failure(ec));
    // Moves the rows out, so finish is to be called once, after the last feed.
    return std::move(parser_.handler().rows);
  }

 private:
  // Receives the parser's events in document order. A plain value passes through the same steps
  // each time: `scalar` and `begin_value` check where it stands, it is pushed on the stack if the
  // row is being built, and `end_value` closes it. A callback that returns false with `ec` set
  // stops the parser.
  struct Handler {
    // basic_parser requires these four limits. They are set to the maximum because the handler
    // bounds kept rows itself, and a row passed over may be of any size.
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    Handler(std::string user, bool ids, std::size_t limit)
        : username(std::move(user)), ids_only(ids), max_row_bytes(limit) {}

    const std::string username;
    const bool ids_only;
    const std::size_t max_row_bytes;
    std::vector<FilterRow> rows;
    std::string error;  // why the reading stopped, when the handler stopped it
    // Holds the partly built values of the current row and no more, so memory doesn't grow with
    // other mailboxes' rows.
    boost::json::value_stack stack;
    // How many arrays and objects are open: 0 outside the list, 1 between rows, 2 among a row's
    // members, more inside nested values.
    std::size_t depth = 0;
    // Set when the document itself is an object. It may then only be empty: "{}" passes with no
    // rows, and a first key stops the reading.
    bool top_object = false;

    // The row being read: whether its value is being built (else it is passed over), whose it
    // is as far as known, and its "id" as it went by.
    enum class Owner { unknown, kept, other };
    bool in_row = false;
    bool row_object = false;
    bool building = false;
    Owner owner = Owner::unknown;
    // Noted as it goes by, whether or not the row is being built, so a row dropped for its size
    // can still yield its id.
    std::optional<std::int64_t> id;
    // Counts the bytes of keys and strings; numbers and punctuation add nothing.
    std::size_t row_bytes = 0;
    // The row's member being read: what its key names, and (for "username") its text so far,
    // at most one byte longer than `username`.
    enum class Member { other, id, username };
    std::string key;
    Member member = Member::other;
    std::string owner_text;

    std::string too_large() const { return fmt::format("a row larger than {} bytes", max_row_bytes); }
    // The parser needs a set `ec` to halt, but the code chosen is a mere marker: `failure` prefers
    // the text in `error`. Returns false so that a callback can return the result directly.
    bool stop(boost::system::error_code& ec, std::string why) {
      error = std::move(why);
      ec = boost::json::error::syntax;
      return false;
    }
    // Gives up the values built so far while the row goes on being read. The owner, the id and the
    // depth are still tracked.
    void drop() {
      building = false;
      stack.reset();
    }
    // A value begins at `depth`: a row starts at depth 1.
    bool begin_value(boost::system::error_code& ec) {
      if (depth == 0) return true;
      if (top_object) return stop(ec, "invalid type: map, expected a sequence");
      // A long string arrives in several parts and each part calls this, so `in_row` makes sure
      // the row's state is reset at its first event alone.
      if (depth == 1 && !in_row) {
        stack.reset();
        in_row = true;
        row_object = false;
        building = true;
        owner = Owner::unknown;
        id.reset();
        row_bytes = 0;
        key.clear();
        member = Member::other;
      }
      return true;
    }
    // A member of the row (depth 2 of an object row) has its value.
    bool at_member() const { return depth == 2 && row_object; }
    // A value ended; at depth 1 it is a whole row.
    bool end_value(boost::system::error_code& ec) {
      // Forgets the member once its value has ended, so a later value can't be taken for it before
      // the next key.
      if (at_member()) member = Member::other;
      if (depth != 1 || top_object) return true;
      in_row = false;
      if (building) {
        auto row = hv::json::from_value<FilterRow>(stack.release());
        if (!row) return stop(ec, row.error().message);
        // Needed when no "username" key settled the owner, as with a row written as an array: the
        // built row then shows whose it is.
        if (row->username != username) return true;
        if (ids_only) {
          row->filter_type.clear();
          row->script_desc.clear();
          row->script_data.clear();
        }
        rows.push_back(std::move(*row));
        return true;
      }
      if (owner == Owner::other) return true;
      // The row outgrew the bound but is this mailbox's, and the id is all that is wanted, so a
      // short row is made from what was noted on the way.
      if (owner == Owner::kept && ids_only && id) {
        FilterRow kept;
        kept.id = *id;
        kept.username = username;
        rows.push_back(std::move(kept));
        return true;
      }
      // Left are oversized rows that never showed their owner, and wanted ones without an integer
      // id.
      return stop(ec, too_large());
    }
    // `n` more bytes of the row's text: past the bound, a row not known to be kept is dropped.
    bool count(std::size_t n, boost::system::error_code& ec) {
      // A dropped row is no longer counted. Take a bound of 1000: at exactly 1000 the row goes on.
      // At 1001 a row known to be wanted in full stops the listing, while one whose owner is
      // unknown is dropped; if its username later turns out to match, owner_known stops the
      // listing, unless only ids are wanted.
      if (!building) return true;
      row_bytes += n;
      if (row_bytes <= max_row_bytes) return true;
      if (owner == Owner::kept && !ids_only) return stop(ec, too_large());
      drop();
      return true;
    }
    // The row's "username" is known: another mailbox's row is dropped.
    bool owner_known(boost::system::error_code& ec) {
      // A second "username" decides nothing (a row built whole is refused for it).
      if (owner != Owner::unknown) return true;
      // `owner_text` may be cut, but to one byte more than `username`, so a longer name never
      // compares equal.
      owner = owner_text == username ? Owner::kept : Owner::other;
      owner_text.clear();
      if (owner == Owner::other) drop();
      else if (!building && !ids_only) return stop(ec, too_large());
      return true;
    }
    // A plain value at depth 0 would be the whole document, and a listing can't be one.
    bool scalar(boost::system::error_code& ec) {
      if (depth == 0) return stop(ec, "invalid type: a scalar, expected a sequence");
      return true;
    }
    // A nested value begins inside the row: it is no member's plain value.
    bool nested(boost::system::error_code& ec) {
      if (!begin_value(ec)) return false;
      if (at_member()) member = Member::other;
      return true;
    }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code& ec) {
      if (!nested(ec)) return false;
      ++depth;
      return true;
    }
    bool on_array_end(std::size_t n, boost::system::error_code& ec) {
      // Lowered first, so that `end_value` sees the depth at which the array itself stands: a row
      // that is an array ends at depth 1.
      --depth;
      if (depth == 0) return true;
      // Replaces the last `n` values on the stack with one array holding them.
      if (building) stack.push_array(n);
      return end_value(ec);
    }
    bool on_object_begin(boost::system::error_code& ec) {
      if (depth == 0) top_object = true;
      if (!nested(ec)) return false;
      // Has to follow `nested`, because that starts the row and resets `row_object`. The depth is
      // still 1 here, which tells a row from an object nested within one.
      if (depth == 1) row_object = true;
      ++depth;
      return true;
    }
    bool on_object_end(std::size_t n, boost::system::error_code& ec) {
      --depth;
      if (depth == 0) return true;
      if (building) stack.push_object(n);
      return end_value(ec);
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
      if (!scalar(ec) || !begin_value(ec)) return false;
      if (at_member() && member == Member::username && owner_text.size() <= username.size())
        owner_text.append(s.data(), std::min(s.size(), username.size() + 1 - owner_text.size()));
      if (!count(s.size(), ec)) return false;
      if (building) stack.push_chars(s);
      return true;
    }
    bool on_string(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
      if (!on_string_part(s, n, ec)) return false;
      // Comes before the push, since learning the owner may drop the row and empty the stack;
      // `building` is then false and nothing more is pushed.
      if (at_member() && member == Member::username && !owner_known(ec)) return false;
      // The characters are already on the stack from on_string_part; an empty push joins them into
      // one string. on_key does the same with push_key.
      if (building) stack.push_string({});
      return end_value(ec);
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
      if (top_object && depth == 1) return stop(ec, "invalid type: map, expected a sequence");
      // Keeps enough of a key to tell it from "username", which has 8 bytes, without storing a
      // long one whole: "username_extra" in one part is held as "username_", which matches
      // nothing.
      if (at_member() && key.size() <= 8) key.append(s.data(), std::min<std::size_t>(s.size(), 9));
      if (!count(s.size(), ec)) return false;
      if (building) stack.push_chars(s);
      return true;
    }
    bool on_key(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
      if (!on_key_part(s, n, ec)) return false;
      // Clearing both texts here readies them for the next member, since the parts of a key and of
      // a value are appended.
      if (at_member()) {
        member = key == "id" ? Member::id : key == "username" ? Member::username : Member::other;
        key.clear();
        owner_text.clear();
      }
      if (building) stack.push_key({});
      return true;
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code& ec) {
      if (!scalar(ec) || !begin_value(ec)) return false;
      // Whole numbers that fit a signed 64-bit integer come here, including positive ones;
      // on_uint64 sees just the larger ones, which can't be an id.
      if (at_member() && member == Member::id) id = i;
      if (building) stack.push_int64(i);
      return end_value(ec);
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code& ec) {
      if (!scalar(ec) || !begin_value(ec)) return false;
      if (building) stack.push_uint64(u);
      return end_value(ec);
    }
    bool on_double(double d, boost::json::string_view, boost::system::error_code& ec) {
      if (!scalar(ec) || !begin_value(ec)) return false;
      if (building) stack.push_double(d);
      return end_value(ec);
    }
    bool on_bool(bool b, boost::system::error_code& ec) {
      if (!scalar(ec) || !begin_value(ec)) return false;
      if (building) stack.push_bool(b);
      return end_value(ec);
    }
    bool on_null(boost::system::error_code& ec) {
      if (!scalar(ec) || !begin_value(ec)) return false;
      if (building) stack.push_null();
      return end_value(ec);
    }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
  };

  std::string failure(const boost::system::error_code& ec) {
    auto& h = parser_.handler();
    // The handler's own reason goes first: `ec` holds a bare syntax error whenever `stop` was
    // used.
    if (!h.error.empty()) return h.error;
    if (ec == boost::json::error::extra_data) return std::string(trailing_text);
    if (ec == boost::json::error::incomplete) return "EOF while parsing a value";
    return ec.message();
  }

  static constexpr std::string_view trailing_text = "trailing characters";

  boost::json::basic_parser<Handler> parser_;
  bool trailing_ = false;
};

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Scheme, host and port of an absolute URL, for comparing where a redirect leads.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Scheme and host don't depend on case, so both are lowered before they are compared. Without a
// scheme or an authority there is no origin, and the redirect is then refused.
std::optional<Origin> origin_of(const boost::urls::url_view& u) {
  if (!u.has_scheme() || !u.has_authority()) return std::nullopt;
  Origin o;
  o.scheme = u.scheme();
  std::ranges::transform(o.scheme, o.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  o.host = u.encoded_host();
  std::ranges::transform(o.host, o.host.begin(), [](unsigned char c) { return std::tolower(c); });
  o.port = u.has_port() ? u.port_number() : default_port(o.scheme);
  return o;
}

// Where a redirect from `current` to `location` leads, when that is the same scheme, host and
// port; nothing otherwise.
std::optional<std::string> same_origin_target(const std::string& current, std::string_view location) {
  auto base = boost::urls::parse_uri(current);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*base, *ref, dest)) return std::nullopt;
  const auto from = origin_of(*base);
  const auto to = origin_of(dest);
  // All three parts must agree, so even a step from http to https on the same host is refused.
  if (!from || !to || *from != *to) return std::nullopt;
  dest.remove_fragment();
  return std::string(dest.buffer());
}

// Other 3xx answers, such as 304, aren't followed; `exchange` reports them as API errors.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Cuts the text to max_echoed_body bytes and then adds "...", so the result can be three bytes
// over that limit. `code` starts empty; `refusal` fills it.
MailcowError MailcowError::api(std::uint16_t status, std::string body) {
  if (body.size() > max_echoed_body) {
    std::size_t cut = max_echoed_body;
    // Never half a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body.resize(cut);
    body += "...";
  }
  return {Kind::Api, status, std::move(body), {}};
}

// Rests on the service's word in `code`, not on the HTTP status: a code such as "object_exists" in
// a refused reply counts, a real HTTP error never does.
bool MailcowError::already_exists() const {
  return kind == Kind::Api && status == 200 && code.ends_with("_exists");
}

bool MailcowError::not_found() const {
  return kind == Kind::Api && status == 200 && code.ends_with("_not_found");
}

std::string MailcowError::to_string() const {
  switch (kind) {
    case Kind::Network:
      return "network: " + text;
    case Kind::Api:
      return fmt::format("api status {}: {}", status, text);
    case Kind::SchemaDrift:
      return "schema drift: " + text;
    case Kind::Timeout:
      return "timeout";
    case Kind::Auth:
      return "auth";
  }
  return text;
}

// Writes each number with the fewest digits that read back as the same float, and never with an
// exponent: 8 and 15.5 give "8,15.5".
std::string spam_score_text(float low, float high) {
  const auto shortest = [](float v) {
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", v);
    return std::string(buf.data(), end);
  };
  return shortest(low) + "," + shortest(high);
}

MailcowResult<std::shared_ptr<const MailcowClient>> MailcowClient::create(std::string base_url, std::string api_key,
                                                                          ClientOptions options) {
  // The reply limit becomes the HTTP client's body limit, so a too large reply fails there, ahead
  // of any decoding.
  http::ClientOptions http_options;
  http_options.connect_timeout = options.connect_timeout;
  http_options.total_timeout = options.total_timeout;
  http_options.extra_ca_pem = std::move(options.extra_ca_pem);
  http_options.max_body = options.max_reply_bytes;
  auto client = http::Client::make(std::move(http_options));
  if (!client) return std::unexpected(MailcowError::network("build client: " + client.error().to_string()));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return std::shared_ptr<const MailcowClient>(new MailcowClient(
      std::move(base_url), std::move(api_key), std::make_shared<const http::Client>(std::move(*client))));
}

MailcowClient::MailcowClient(std::string base_url, std::string api_key, std::shared_ptr<const http::Client> client)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), http_client_(std::move(client)) {}

// Sends one request and follows its redirects, returning the body of a 2xx answer. `method` and
// `body` are by value because a redirect may change them. `context` is just a view, so its text
// must outlive the awaits; the callers pass string literals. With a `sink`, a successful body goes
// there in pieces.
asio::awaitable<MailcowResult<std::string>> MailcowClient::exchange(
    http::Method method, std::string path, std::optional<std::string> body, std::string_view context,
    std::function<hv::Result<void, std::string>(std::string_view)> sink) const {
  // Checked ahead of the first send; the error names the header but leaves the key out.
  if (!valid_header_value(api_key_))
    co_return std::unexpected(
        MailcowError::network(fmt::format("{}: builder error: invalid value for header X-API-Key", context)));
  std::string url = base_url_ + "/api/v1/" + path;
  for (int redirects = 0;; ++redirects) {
    // Built anew on each pass, since `send` consumes it and a redirect may have changed the URL,
    // the method or the body.
    http::ClientRequest request;
    request.method = method;
    request.url = url;
    request.headers.set("X-API-Key", api_key_);
    if (body) {
      request.headers.set("content-type", "application/json");
      request.body = *body;
    }
    // Only a success's body goes to the sink; any other is read whole.
    std::optional<std::string> refused_by_sink;
    if (sink) {
      // Captures locals by reference, which holds because `send` is awaited within the same pass.
      // The sink's words are noted on the side, to tell a refused body from a network failure
      // afterwards.
      request.body_sink = [&sink, &refused_by_sink](std::string_view piece) -> hv::Result<void, std::string> {
        auto taken = sink(piece);
        if (!taken) refused_by_sink = taken.error();
        return taken;
      };
      request.stream_status = [](int status) { return status >= 200 && status <= 299; };
    }
    auto response = co_await http_client_->send(std::move(request));
    if (!response) {
      // The order decides the kind of error. A sink's refusal also surfaces as a failed send, so
      // it is tested first, and becomes schema drift. A failure while the body was being read is a
      // network error even if it was a time-out; other time-outs get their own kind.
      if (refused_by_sink) co_return std::unexpected(drift(context, *refused_by_sink));
      if (response.error().in_body)
        co_return std::unexpected(MailcowError::network("read body: " + response.error().to_string()));
      if (response.error().is_timeout()) co_return std::unexpected(MailcowError::timeout());
      co_return std::unexpected(MailcowError::network(fmt::format("{}: {}", context, response.error().to_string())));
    }
    const int status = response->status;
    if (is_redirect(status)) {
      const auto location = response->headers.get("location");
      std::optional<std::string> next;
      // A missing Location, too many redirects and another origin all leave `next` empty, and so
      // end in the same error.
      if (location && redirects < redirect_limit) next = same_origin_target(url, *location);
      // The key goes with every request: never to another place than the one configured.
      if (!next) co_return std::unexpected(MailcowError::network(fmt::format("mailcow: unexpected status {}", status)));
      url = std::move(*next);
      // 303 turns any method into GET, 301 and 302 just POST, and the body is dropped with it; 307
      // and 308 repeat the request unchanged.
      if (status == 303 || ((status == 301 || status == 302) && method == http::Method::post)) {
        method = http::Method::get;
        body.reset();
      }
      continue;
    }
    if (status == 401) co_return std::unexpected(MailcowError::auth());
    if (status < 200 || status > 299)
      co_return std::unexpected(MailcowError::api(static_cast<std::uint16_t>(status), std::move(response->body)));
    co_return std::move(response->body);
  }
}

// ---- operations ----

asio::awaitable<MailcowResult<void>> MailcowClient::add_domain(std::string domain) const {
  AddDomainBody request;
  // Comes before the next line, which moves `domain` away.
  request.description = fmt::format("Created by halvenore for {}", domain);
  request.domain = std::move(domain);
  auto body = co_await exchange(http::Method::post, "add/domain", hv::json::to_string(request), "add_domain");
  if (!body) co_return std::unexpected(std::move(body).error());
  // The empty context makes a decoding error read "response: ..." without the operation's name;
  // the name was used for transport errors above.
  co_return judge_one(*body, "");
}

asio::awaitable<MailcowResult<void>> MailcowClient::edit_domain(std::string domain, std::uint32_t default_quota_mb,
                                                                std::uint32_t max_mailboxes, bool active) const {
  EditDomainBody request;
  request.items.push_back(std::move(domain));
  // By position: defquota, mailboxes, active.
  request.attr = {default_quota_mb, max_mailboxes, static_cast<std::uint8_t>(active ? 1 : 0)};
  auto body = co_await exchange(http::Method::post, "edit/domain", hv::json::to_string(request), "edit_domain");
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return judge_one(*body, "edit_domain");
}

asio::awaitable<MailcowResult<DkimRecord>> MailcowClient::get_domain_dkim(std::string domain) const {
  auto body = co_await exchange(http::Method::get, "get/dkim/" + domain, std::nullopt, "get_domain_dkim");
  if (!body) co_return std::unexpected(std::move(body).error());
  // A read has no status item to judge, so any reply that isn't a DKIM record ends as schema
  // drift.
  co_return decode<DkimRecord>(*body, "get_domain_dkim");
}

asio::awaitable<MailcowResult<void>> MailcowClient::add_mailbox(std::string local_part, std::string domain,
                                                                std::string display_name, std::uint32_t quota_mb,
                                                                std::string bcrypt_hash) const {
  AddMailboxBody request;
  request.local_part = std::move(local_part);
  request.domain = std::move(domain);
  request.name = std::move(display_name);
  request.quota = quota_mb;
  // The caller supplies a finished bcrypt hash; the prefix names its scheme, so the text is taken
  // as a hash and not as the password itself.
  request.password = "{BLF-CRYPT}" + bcrypt_hash;
  request.password2 = request.password;
  auto body = co_await exchange(http::Method::post, "add/mailbox", hv::json::to_string(request), "add_mailbox");
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return judge_one(*body, "");
}

asio::awaitable<MailcowResult<void>> MailcowClient::delete_mailbox(std::string local_part, std::string domain) const {
  // Deletions send a bare JSON array of what is to go, here one full address.
  std::vector<std::string> request{fmt::format("{}@{}", local_part, domain)};
  auto body =
      co_await exchange(http::Method::post, "delete/mailbox", hv::json::to_string(request), "delete_mailbox");
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return judge_one(*body, "");
}

// Creates the alias, then lists the aliases of `domain` to learn its id, so `domain` has to be the
// one the address belongs to. An error from the second step doesn't undo the first: the alias
// exists although the call failed.
asio::awaitable<MailcowResult<std::int64_t>> MailcowClient::add_alias(std::string address, std::string goto_,
                                                                      bool active, std::string domain) const {
  AddAliasBody request;
  // Copied, not moved, as the search below still needs it.
  request.address = address;
  request.active = active ? 1 : 0;
  // For the discard address the target stays empty and `goto_null` asks for the mail to be
  // dropped.
  if (goto_ == CATCHALL_DISCARD_ADDRESS) {
    request.goto_null = 1;
  } else {
    request.goto_ = std::move(goto_);
  }
  auto body = co_await exchange(http::Method::post, "add/alias", hv::json::to_string(request), "add_alias");
  if (!body) co_return std::unexpected(std::move(body).error());
  if (auto judged = judge_list(*body, "add_alias"); !judged) co_return std::unexpected(std::move(judged).error());
  auto rows = co_await list_aliases(std::move(domain));
  if (!rows) co_return std::unexpected(std::move(rows).error());
  for (const auto& row : *rows) {
    // The comparison is exact, including case; if the service stored the address in another form,
    // the row isn't found and the call ends in the drift error below.
    if (row.address == address) co_return row.id;
  }
  co_return std::unexpected(MailcowError::schema_drift("add_alias: created alias not found in get/alias/all"));
}

asio::awaitable<MailcowResult<std::vector<AliasRow>>> MailcowClient::list_aliases(std::string domain) const {
  auto body = co_await exchange(http::Method::get, "get/alias/all/" + domain, std::nullopt, "list_aliases");
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return decode_list<AliasRow>(*body, "list_aliases");
}

asio::awaitable<MailcowResult<void>> MailcowClient::delete_alias(std::int64_t id) const {
  std::vector<std::int64_t> request{id};
  auto body = co_await exchange(http::Method::post, "delete/alias", hv::json::to_string(request), "delete_alias");
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return judge_one(*body, "delete_alias");
}

// Works like add_alias: create, judge, then list to find the id. The new filter is recognized by
// its description within the mailbox, so a failed listing leaves a filter whose id the caller
// doesn't learn.
asio::awaitable<MailcowResult<std::int64_t>> MailcowClient::add_filter(std::string username, std::string filter_type,
                                                                       std::string description,
                                                                       std::string script) const {
  AddFilterBody request{username, std::move(filter_type), description, std::move(script), 1};
  auto body = co_await exchange(http::Method::post, "add/filter", hv::json::to_string(request), "add_filter");
  if (!body) co_return std::unexpected(std::move(body).error());
  if (auto judged = judge_list(*body, "add_filter"); !judged) co_return std::unexpected(std::move(judged).error());
  auto rows = co_await list_filters(username);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::optional<std::int64_t> found;
  for (const auto& row : *rows) {
    // Descriptions may repeat, and the highest id wins: matching rows 4, 9 and 7 give 9.
    if (row.script_desc == description && (!found || row.id > *found)) found = row.id;
  }
  if (!found) co_return std::unexpected(MailcowError::schema_drift("add_filter: created filter not found"));
  co_return *found;
}

// The stream is shared between the sink, which feeds it, and this coroutine, which calls `finish`
// after the exchange. Redirect and error bodies don't reach the sink, so the parser sees the text
// of one reply at most. The body that `exchange` returns is used for its error alone.
asio::awaitable<MailcowResult<std::vector<FilterRow>>> MailcowClient::read_filters(std::string username,
                                                                                   bool ids_only) const {
  auto rows = std::make_shared<FilterStream>(std::move(username), ids_only, max_filter_row_bytes);
  auto body = co_await exchange(http::Method::get, "get/filters/all", std::nullopt, "list_filters",
                                [rows](std::string_view piece) { return rows->feed(piece); });
  if (!body) co_return std::unexpected(std::move(body).error());
  auto kept = rows->finish();
  if (!kept) co_return std::unexpected(drift("list_filters", kept.error()));
  co_return std::move(*kept);
}

asio::awaitable<MailcowResult<std::vector<FilterRow>>> MailcowClient::list_filters(std::string username) const {
  co_return co_await read_filters(std::move(username), false);
}

// Reads the same full listing, but a filter of this mailbox that is too large to keep still gives
// its id, where list_filters would fail.
asio::awaitable<MailcowResult<std::vector<std::int64_t>>> MailcowClient::filter_ids(std::string username) const {
  auto rows = co_await read_filters(std::move(username), true);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<std::int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& row : *rows) ids.push_back(row.id);
  co_return ids;
}

asio::awaitable<MailcowResult<void>> MailcowClient::delete_filter(std::int64_t id) const {
  std::vector<std::int64_t> request{id};
  auto body = co_await exchange(http::Method::post, "delete/filter", hv::json::to_string(request), "delete_filter");
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return judge_one(*body, "delete_filter");
}

asio::awaitable<MailcowResult<void>> MailcowClient::add_domain_policy(std::string domain, std::string sender,
                                                                      PolicyList list) const {
  AddDomainPolicyBody request{std::move(domain), std::move(sender), list == PolicyList::Allow ? "wl" : "bl"};
  auto body = co_await exchange(http::Method::post, "add/domain-policy", hv::json::to_string(request),
                                "add_domain_policy");
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return judge_list(*body, "add_domain_policy");
}

asio::awaitable<MailcowResult<std::vector<PolicyRow>>> MailcowClient::list_domain_policy(std::string domain,
                                                                                         PolicyList list) const {
  // Each list has its own path, while add_domain_policy tells them apart by a field in the body.
  const std::string_view which = list == PolicyList::Allow ? "policy_wl_domain" : "policy_bl_domain";
  auto body =
      co_await exchange(http::Method::get, fmt::format("get/{}/{}", which, domain), std::nullopt, "list_domain_policy");
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return decode_list<PolicyRow>(*body, "list_domain_policy");
}

asio::awaitable<MailcowResult<void>> MailcowClient::delete_domain_policy(std::int64_t prefid) const {
  std::vector<std::int64_t> request{prefid};
  auto body = co_await exchange(http::Method::post, "delete/domain-policy", hv::json::to_string(request),
                                "delete_domain_policy");
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return judge_one(*body, "delete_domain_policy");
}

asio::awaitable<MailcowResult<SpamScoreRow>> MailcowClient::get_spam_score(std::string address) const {
  auto body = co_await exchange(http::Method::get, "get/spam-score/" + address, std::nullopt, "get_spam_score");
  if (!body) co_return std::unexpected(std::move(body).error());
  // One record: an object, the array of its one member (["8,15"]), or a list holding the object.
  auto row = decode<SpamScoreRow>(*body, "get_spam_score");
  // The reply is parsed a second time as a list if the first reading failed. A list with no rows
  // or with several is not accepted, and the caller then gets the error of the first reading.
  if (!row) {
    if (auto listed = hv::json::from_str<std::vector<SpamScoreRow>>(*body); listed && listed->size() == 1)
      co_return std::move(listed->front());
  }
  co_return row;
}

asio::awaitable<MailcowResult<void>> MailcowClient::edit_spam_score(std::string address, float low, float high) const {
  EditSpamScoreBody request;
  request.items.push_back(std::move(address));
  // The two limits travel as one value, so both have to be given even if just one changes.
  request.attr.spam_score = spam_score_text(low, high);
  auto body =
      co_await exchange(http::Method::post, "edit/spam-score", hv::json::to_string(request), "edit_spam_score");
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return judge_list(*body, "edit_spam_score");
}

asio::awaitable<MailcowResult<std::vector<LogEntry>>> MailcowClient::get_logs(std::string kind,
                                                                              std::uint32_t count) const {
  auto body = co_await exchange(http::Method::get, fmt::format("get/logs/{}/{}", kind, count), std::nullopt, "get_logs");
  if (!body) co_return std::unexpected(std::move(body).error());
  // Uses decode_list, so a log with no entries, sent as "{}", is an empty result and not an error.
  co_return decode_list<LogEntry>(*body, "get_logs");
}

}  // namespace mailcow
