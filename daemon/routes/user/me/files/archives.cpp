// POST /me/files/compress and /extract: archives written and unpacked by the helper.
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/me/files/files.hpp"
#include "daemon/routes/user/me/files/frame.hpp"
#include "daemon/routes/user/me/files/names.hpp"
#include "daemon/routes/user/scopes.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace halvenord::routes::user::files {

struct CompressBody {
  std::vector<std::string> sources;
  std::string dest;
  // Passed to the helper as given; unlike an extraction, nothing is inferred from the file name.
  std::string format;
};
BOOST_DESCRIBE_STRUCT(CompressBody, (), (sources, dest, format))

struct ExtractBody {
  std::string archive;
  // Left out, the destination is derived from the archive's own path.
  std::optional<std::string> dest;
  // Left out, the format is inferred from the archive's name, and the request is refused when that
  // fails.
  std::optional<std::string> format;
};
BOOST_DESCRIBE_STRUCT(ExtractBody, (), (archive, dest, format))

namespace {

// The most sources one archive packs (the helper holds to the same bound).
constexpr std::size_t max_compress_sources = 1000;

// A relative path with its empty and "." components left out: the entry it names.
std::string entry_of(std::string_view path) {
  // "./a//b/" splits into ".", "a", "", "b" and "", and comes out as "a/b"; "." and "" both come
  // out empty, which stands for the home itself. A ".." would be kept as an ordinary component, so
  // callers check the path first.
  std::string out;
  std::size_t at = 0;
  // `at` may equal the size, after a trailing slash or for an empty path: substr then yields an
  // empty part, which is skipped, and the loop breaks.
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

// Each source once and within the bound: a source named twice (or inside another) would be read
// twice, and a long list is hours of reading.
std::optional<ApiError> refused_sources(const std::vector<std::string>& sources) {
  // Checked before anything is copied or sorted, so an overlong list costs no further work here.
  if (sources.size() > max_compress_sources)
    return ApiError::input_validation("sources", "at most " + std::to_string(max_compress_sources) + " entries");
  std::vector<std::string> entries;
  entries.reserve(sources.size());
  for (const auto& s : sources) entries.push_back(entry_of(s));
  // Sorting puts equal entries side by side: "a/b" and "./a//b" both became "a/b", so the loop
  // meets them as neighbours and refuses them as one name given twice.
  std::vector<std::string> sorted = entries;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i] == sorted[i - 1]) return ApiError::input_validation("sources", "names " + sorted[i] + " twice");
    if (sorted[i - 1].empty() || sorted[i].starts_with(sorted[i - 1] + "/"))
      return ApiError::input_validation("sources", sorted[i] + " lies inside " + (sorted[i - 1].empty() ? "." : sorted[i - 1]));
  }
  return std::nullopt;
}

// ---- POST /me/files/compress ----

asio::awaitable<http::Response> compress(const AppState& state, http::Request req) {
  auto call_ = co_await frame<CompressBody>(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  // A reference into call_, which stays in the coroutine's frame until the handler returns, so it
  // remains valid across each co_await below.
  const CompressBody& body = call_->body;
  // Each path is checked before refused_sources compares them, because entry_of does not resolve
  // "..": "a/../b" and "b" would pass as two different entries.
  for (const auto& source : body.sources) {
    if (auto bad = refused(check_rel_path("sources", source))) co_return std::move(*bad);
  }
  if (auto bad = refused(check_rel_path("dest", body.dest))) co_return std::move(*bad);
  if (auto bad = refused(refused_sources(body.sources))) co_return std::move(*bad);
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  auto pack = home->verb<hc::req::FsCompress>();
  // The helper gets the paths as the caller spelled them; the shortened entries served only for
  // the comparison.
  pack.src_rel_paths = body.sources;
  pack.dest_rel_path = body.dest;
  pack.format = body.format;
  boost::json::object details;
  // The number of sources, not their names, so the audit row stays small even for a list of 1000.
  details["count"] = body.sources.size();
  details["dest"] = body.dest;
  details["format"] = body.format;
  // change_audited hands back the helper's reply, which is needed here for the byte count in the
  // answer.
  auto packed = co_await change_audited<hc::resp::FsCompressed>(state, home->helper, std::move(pack),
                                                                call_->caller.user_id, home->account.id,
                                                                "fs.compress", std::move(details));
  if (!packed) co_return std::move(packed).error();
  boost::json::object answer;
  answer["bytes"] = packed->bytes;
  co_return json(200, answer);
}

// ---- POST /me/files/extract ----

asio::awaitable<http::Response> extract(const AppState& state, http::Request req) {
  auto call_ = co_await frame<ExtractBody>(req, state, scopes::route_of(req));
  if (!call_) co_return std::move(call_).error();
  const ExtractBody& body = call_->body;
  if (auto bad = refused(check_rel_path("archive", body.archive))) co_return std::move(*bad);
  if (body.dest) {
    if (auto bad = refused(check_rel_path("dest", *body.dest))) co_return std::move(*bad);
  }
  // A format in the body wins over the name, so an archive with an unusual extension can still be
  // unpacked.
  std::optional<std::string> format = body.format ? body.format : infer_archive_format(body.archive);
  if (!format)
    co_return problem(ApiError::input_validation("format", "cannot infer archive format from " + body.archive));
  // A derived destination gets no check of its own: it comes from the archive path, which has
  // passed one already.
  const std::string dest = body.dest ? *body.dest : parent_rel_path(body.archive);
  auto home = co_await account_home(state, call_->caller.user_id);
  if (!home) co_return std::move(home).error();

  auto unpack = home->verb<hc::req::FsExtract>();
  unpack.archive_rel_path = body.archive;
  unpack.dest_rel_path = dest;
  unpack.format = *format;
  // Made anew for each request, so two extractions of the same archive do not share one.
  unpack.temp_token = new_temp_token();
  boost::json::object details;
  // The destination and format are recorded as resolved, so the row shows what was used even when
  // the body left them out.
  details["archive"] = body.archive;
  details["dest"] = dest;
  details["format"] = *format;
  auto unpacked = co_await change_audited<hc::resp::FsExtracted>(state, home->helper, std::move(unpack),
                                                                 call_->caller.user_id, home->account.id,
                                                                 "fs.extract", std::move(details));
  if (!unpacked) co_return std::move(unpacked).error();
  boost::json::object answer;
  answer["entries"] = unpacked->entries;
  co_return json(200, answer);
}

}  // namespace

http::Router archive_routes(AppState state) {
  http::Router r;
  r.post("/me/files/compress", bind(state, &compress));
  r.post("/me/files/extract", bind(state, &extract));
  return r;
}

}  // namespace halvenord::routes::user::files
