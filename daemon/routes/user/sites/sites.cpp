/*
 * Creates, lists, shows, changes and deletes the sites of the caller's account. Each handler
 * starts with routes::frame, then finds the caller's account (create, list) or the caller's site
 * (the rest), and returns early with the answer of whatever failed. The reads answer 200 from the
 * database. A change answers 202: it stores its rows, queues a job for the work on the server and
 * ends with commit_audited, which adds the audit row and commits, so an early return before that
 * leaves nothing of that transaction stored. PATCH can make two such transactions in one request.
 */
#include "daemon/routes/user/sites/sites.hpp"

#include "common/json.hpp"
#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/routes/user/actions.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/user/extract.hpp"
#include "daemon/sites/sites.hpp"
#include "daemon/validate/validate.hpp"
#include "daemon/routes/audited.hpp"
#include "pg/pool.hpp"
#include "pg/struct_rows.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace halvenord::routes::user::sites {

// Which optional members are needed depends on app_type: "php" needs php_version, "node" and
// "python" need runtime_version and app_startup. The types cannot say so; check_new_site does.
struct CreateSiteBody {
  std::string slug;
  std::string app_type;
  std::optional<std::string> php_version;
  std::string initial_domain;
  std::optional<std::string> runtime_version;
  std::optional<std::string> app_startup;
  std::optional<std::string> app_server;
};
BOOST_DESCRIBE_STRUCT(CreateSiteBody, (),
                      (slug, app_type, php_version, initial_domain, runtime_version, app_startup, app_server))

struct PatchSiteBody {
  std::optional<std::uint8_t> php_version;  // the version's digits: 83 for "8.3"
  // Left out means unchanged, while false turns the listing off; a body with neither member is
  // refused.
  std::optional<bool> autoindex;
};
BOOST_DESCRIBE_STRUCT(PatchSiteBody, (), (php_version, autoindex))

namespace {

using boost::json::object;
using jobs::JobKind;

constexpr std::string_view read_scope = "sites.read";
constexpr std::string_view write_scope = "sites.write";

// write_list_item reads these columns by number, so a change of order here must be made there too.
// The id settles the order of sites created at the same moment.
constexpr pg::Prepared list_sql{
    "SELECT id, slug, app_type, php_version, document_root, status FROM sites WHERE account_id = $1 "
    "ORDER BY created_at ASC, id"};
// What a site's answer tells beyond its owned row.
struct Details {
  // The names and the order match the columns of details_sql. The optional members stand for
  // columns that may be NULL.
  bool autoindex = false;
  std::optional<std::string> git_remote_url;
  std::optional<std::string> deploy_branch;
  std::optional<std::string> deploy_post_hook;
  std::optional<hv::TimePoint> last_deployed_at;
  std::optional<std::string> last_deployed_sha;
};
BOOST_DESCRIBE_STRUCT(Details, (),
                      (autoindex, git_remote_url, deploy_branch, deploy_post_hook, last_deployed_at, last_deployed_sha))

constexpr pg::Prepared details_sql{
    "SELECT autoindex, git_remote_url, deploy_branch, deploy_post_hook, last_deployed_at, last_deployed_sha "
    "FROM sites WHERE id = $1"};
constexpr std::string_view set_autoindex_sql = "UPDATE sites SET autoindex = $1 WHERE id = $2";

std::string text(const Uuid& id) { return ids::to_string(id); }

// For the rules written out in this code, which have no validate::Check to convert.
http::Response refuse_field(std::string field, std::string message) {
  return problem(ApiError::input_validation(std::move(field), std::move(message)));
}

// A passed check gives std::nullopt, so the rules can be chained as "if (auto r = refusal(...))
// co_return r".
std::optional<http::Response> refusal(const validate::Check& check) {
  if (check) return std::nullopt;
  return refuse_field(check.error().field, check.error().message);
}

// A payload naming the site alone.
object site_payload(const Uuid& site_id) {
  object payload;
  payload["site_id"] = text(site_id);
  return payload;
}

// ---- POST /sites ----

// The rules of a new site, in order; the first refusal is the answer.
asio::awaitable<std::optional<http::Response>> check_new_site(const AppState& state, const CreateSiteBody& body) {
  // The kind of application is checked before the branches below compare it with "php", "node" and
  // "python".
  if (auto r = refusal(validate::slug(body.slug))) co_return r;
  if (auto r = refusal(validate::app_type(body.app_type))) co_return r;
  if (auto r = refusal(validate::initial_domain(body.initial_domain))) co_return r;
  // The name reaches the vhost (read by a root nginx) and is compared with other sites' names.
  if (auto name = validate::hostname(body.initial_domain); !name)
    co_return refuse_field("initial_domain", name.error().message);
  // Other kinds may leave the version out; create then puts the default version into the job's
  // payload.
  if (body.app_type == "php" && !body.php_version)
    co_return refuse_field("php_version", "required when app_type is 'php'");
  // Every site's job is handed this version (pool paths and the PHP-FPM unit are named by it).
  if (body.php_version && !validate::php_version(*body.php_version))
    co_return refuse_field("php_version",
                           fmt::format("unsupported version {}; supported: 7.4, 8.0, 8.1, 8.2, 8.3", *body.php_version));
  // The rules below concern node and python alone. A "php" site with version "8.2" is accepted
  // here.
  const bool node = body.app_type == "node", python = body.app_type == "python";
  if (!node && !python) co_return std::nullopt;
  const auto required = fmt::format("required when app_type is '{}'", body.app_type);
  // Both presence checks must come before the calls below, which dereference the two members.
  if (!body.runtime_version) co_return refuse_field("runtime_version", required);
  if (!body.app_startup) co_return refuse_field("app_startup", required);
  // Unlike the field rules this one asks the database, and its error is already an ApiError, so it
  // is answered as it is and not through refusal.
  auto enabled = co_await validate::runtime_enabled(*state.db, body.app_type, *body.runtime_version);
  if (!enabled) co_return problem(std::move(enabled).error());
  // A view into the body, which the caller keeps alive until this coroutine has finished.
  std::optional<std::string_view> server;
  if (body.app_server) server = *body.app_server;
  // Node sites pass through this check as well, with python false; app_server stays optional in
  // both cases.
  co_return refusal(validate::python_app(python, *body.app_startup, server));
}

// The 202 means that the site's row and its job are stored; provisioning itself is left to the
// provision_site job.
asio::awaitable<http::Response> create(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<CreateSiteBody>(req, state, {.scope = write_scope});
  if (!call) co_return std::move(call).error();

  // Looked up before the body's rules, so a caller without an account gets that answer even when
  // the fields are wrong too. The account also supplies the home directory for the document root.
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());
  if (auto refused = co_await check_new_site(state, call->body)) co_return std::move(*refused);

  // These kinds are stored without a PHP version even when one is sent: a "node" site sent with
  // "8.2" has none in its row, though the job's payload and the audit row still carry "8.2".
  const bool managed = call->body.app_type == "node" || call->body.app_type == "python";
  const Uuid site_id = random_uuid();
  // check_new_site must have passed before this point: the host name's result is dereferenced here
  // without a test, and the slug becomes part of the document root.
  halvenord::sites::NewSite site{
      .id = site_id,
      .account_id = account->id,
      .slug = call->body.slug,
      .app_type = call->body.app_type,
      .php_version = managed ? std::nullopt : call->body.php_version,
      .document_root = halvenord::sites::document_root(account->home_dir, call->body.slug),
      .runtime_version = call->body.runtime_version,
      .app_startup = call->body.app_startup,
      .app_server = call->body.app_server,
      .initial_domain = *validate::hostname(call->body.initial_domain),
  };

  // Both objects are filled before the insert, because site is moved into it and
  // site.initial_domain is the checked form of the name.
  object details;
  details["slug"] = call->body.slug;
  details["app_type"] = call->body.app_type;
  details["php_version"] = or_null(call->body.php_version);
  details["initial_domain"] = site.initial_domain;
  object payload = site_payload(site_id);
  payload["user_id"] = text(call->caller.user_id);
  // The payload always has a version, the audit row only what was sent. For a "python" site sent
  // without one, the audit row says null and the payload says default_php_version.
  payload["php_version"] = call->body.php_version.value_or(std::string(validate::default_php_version));
  payload["initial_domain"] = site.initial_domain;

  // The site, its name, its provisioning job and its audit row are stored together or not at all.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  const std::string panel_host = state.panel_host ? *state.panel_host : std::string();
  // The insert is handed the panel's name too, empty when none is configured. On a refusal the
  // transaction is left without a commit.
  if (auto stored = co_await halvenord::sites::insert(*tx, std::move(site), panel_host); !stored)
    co_return problem(stored.error().to_api_error());
  // The site's own id serves as the correlation id of the job, and the audit row below carries the
  // same one.
  auto job = co_await jobs::queue::enqueue(*tx, JobKind::provision_site, boost::json::value(std::move(payload)), site_id);
  if (!job) co_return problem(ApiError::internal("enqueue: " + job.error().message));
  // Must come last, as it commits: the row, the job and the audit entry become visible together,
  // and only then is the job's id answered.
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(call->caller.user_id, "site.create_requested", "site", site_id,
                                                  std::move(details), site_id));
  if (!done) co_return problem(std::move(done).error());

  object answer;
  answer["site_id"] = text(site_id);
  answer["job_id"] = text(*job);
  co_return json(202, answer);
}

// ---- GET /sites ----

// The listing is written row by row into the answer's text, members in ascending order of
// their names as every answer writes them: a tree of JSON values for a large account's sites
// would take many times the answer's own size.
hv::Result<void, pg::Error> write_list_item(hv::json::StringWriter& w, const pg::Row& row) {
  // The numbers are the positions in list_sql: 0 is the id, 5 the status. HV_TRY leaves with the
  // error of the first column that cannot be read.
  const Uuid id = HV_TRY(row.get<Uuid>(0));
  // The views point into the row's own data and copy nothing, so they are good only as long as the
  // row is.
  const auto column = [&](int i) -> hv::Result<std::optional<std::string_view>, pg::Error> { return row.raw(i); };
  const auto slug = HV_TRY(column(1));
  const auto app_type = HV_TRY(column(2));
  const auto php_version = HV_TRY(column(3));
  const auto document_root = HV_TRY(column(4));
  const auto status = HV_TRY(column(5));
  // Column 3, php_version, is left out because it may be NULL. The other four are dereferenced
  // below and must have a value first.
  for (const auto& [i, v] : {std::pair{1, slug}, std::pair{2, app_type}, std::pair{4, document_root}, std::pair{5, status}}) {
    if (!v) return std::unexpected(row.get<std::string>(i).error());  // the error of a NULL
  }
  w.begin_object();
  w.key("app_type");
  w.string(*app_type);
  w.key("document_root");
  w.string(*document_root);
  w.key("id");
  w.string(text(id));
  w.key("php_version");
  // A site without a version gets an explicit null, so each item has the same six members.
  if (php_version) w.string(*php_version);
  else w.null();
  w.key("slug");
  w.string(*slug);
  w.key("status");
  w.string(*status);
  w.end_object();
  return {};
}

asio::awaitable<http::Response> list(const AppState& state, http::Request req) {
  auto call = co_await routes::frame(req, state, {.scope = read_scope});
  if (!call) co_return std::move(call).error();
  auto account = co_await authz::own_account(*state.db, call->caller.user_id);
  if (!account) co_return problem(std::move(account).error());

  // Declared outside the block so that the rows stay while the connection's scope ends with the
  // block: building a long answer does not hold a pooled connection.
  pg::Rows rows;
  {
    auto conn = co_await state.db->acquire();
    if (!conn) co_return db_problem(conn.error());
    auto got = co_await conn->query(list_sql, account->id);
    if (!got) co_return db_problem(got.error());
    rows = std::move(*got);
  }

  // Room for the whole answer at once: the columns' text and the members' names around them.
  constexpr std::size_t kItemFrame = 96;
  // The text around the items, {"items":[],"next_cursor":null}, takes 31 characters, so 32 covers
  // it. The total is an estimate: escaped characters can make the answer longer, and the string
  // then grows by itself.
  std::size_t size = 32;
  for (const auto& row : rows) {
    size += kItemFrame;
    for (int i = 0; i < row.size(); ++i) {
      auto v = row.raw(i);
      // A NULL or an unreadable column adds nothing here; write_list_item deals with both.
      if (v && *v) size += (*v)->size();
    }
  }
  std::string body;
  body.reserve(size);
  // The writer appends to body, so body may be moved away only after the last end_object.
  hv::json::StringWriter w(body);
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const auto& row : rows) {
    // An error in a later row drops the text written so far; the client gets the error alone,
    // never half a list.
    if (auto written = write_list_item(w, row); !written) co_return db_problem(written.error());
  }
  w.end_array();
  // The whole list is in one answer, so there is no next page to point to.
  w.key("next_cursor");
  w.null();
  w.end_object();
  co_return http::Response::json(200, std::move(body));
}

// ---- GET /sites/{id} ----

object site_answer(const authz::OwnedSite& site, const Details& details) {
  // Joins the row found by the ownership check with the details read after it. Absent values are
  // written as null, not left out.
  object answer;
  answer["id"] = text(site.id);
  answer["account_id"] = text(site.account_id);
  answer["slug"] = site.slug;
  answer["app_type"] = site.app_type;
  answer["php_version"] = or_null(site.php_version);
  answer["document_root"] = site.document_root;
  answer["status"] = site.status;
  answer["autoindex"] = details.autoindex;
  answer["git_remote_url"] = or_null(details.git_remote_url);
  answer["deploy_branch"] = or_null(details.deploy_branch);
  answer["deploy_post_hook"] = or_null(details.deploy_post_hook);
  const auto& deployed_at = details.last_deployed_at;
  // Null in two cases: no deployment time is stored, or rfc3339 has no text for the stored one.
  answer["last_deployed_at"] = deployed_at ? or_null(rfc3339(*deployed_at)) : boost::json::value(nullptr);
  answer["last_deployed_sha"] = or_null(details.last_deployed_sha);
  return answer;
}

asio::awaitable<http::Response> get(const AppState& state, http::Request req) {
  auto call = co_await routes::frame(req, state, {.scope = read_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();

  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  // Asked by id alone, since owned_site has already settled that the caller may see this site.
  auto row = co_await conn->query_one(details_sql, site->id);
  if (!row) co_return db_problem(row.error());
  auto details = pg::as<Details>(*row);
  if (!details) co_return db_problem(details.error());
  co_return json(200, site_answer(*site, *details));
}

// ---- PATCH /sites/{id} ----

// The version text of a PHP version code.
std::optional<std::string> php_version_of(std::uint8_t code) {
  // 83 gives "8.3"; a code outside the list, such as 84, gives std::nullopt, which patch refuses.
  // A version added here belongs in the message in patch as well.
  switch (code) {
    case 74: return "7.4";
    case 80: return "8.0";
    case 81: return "8.1";
    case 82: return "8.2";
    case 83: return "8.3";
    default: return std::nullopt;
  }
}

asio::awaitable<http::Response> patch(const AppState& state, http::Request req) {
  auto call = co_await routes::frame<PatchSiteBody>(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  const auto* caller = &call->caller;
  const auto* body = &call->body;

  // Settled before a transaction opens, so a wrong version stops the whole request:
  // {"php_version": 84, "autoindex": true} changes nothing.
  std::optional<std::string> version;
  if (body->php_version) {
    version = php_version_of(*body->php_version);
    if (!version)
      co_return refuse_field("php_version", fmt::format("unsupported version {}; supported: 74, 80, 81, 82, 83",
                                                        unsigned(*body->php_version)));
  } else if (!body->autoindex) {
    // Reached only when both fields are absent. From here on at least one of the two blocks below
    // runs, so job_id is always set before it is answered.
    co_return refuse_field("php_version", "no fields to update (php_version or autoindex)");
  }

  // Each change, its job and its audit row are stored together or not at all, on one connection.
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  // With both fields sent, two jobs are queued and the answer names the later one,
  // change_php_version.
  Uuid job_id{};
  if (body->autoindex) {
    // The transaction lives in this block, so it is over before the next one begins on the same
    // connection. It is committed on its own: a failure in the version block does not undo it.
    auto tx = co_await conn->transaction();
    if (!tx) co_return db_problem(tx.error());
    if (auto set = co_await tx->execute(set_autoindex_sql, *body->autoindex, site->id); !set)
      co_return db_problem(set.error());
    // Each of the two changes draws its own id, which ties its job to its audit row.
    const Uuid correlation = random_uuid();
    auto job = co_await jobs::queue::enqueue(*tx, JobKind::nginx_vhost_update,
                                             boost::json::value(site_payload(site->id)), correlation);
    if (!job) co_return problem(ApiError::internal("enqueue nginx vhost update: " + job.error().message));
    object details = site_payload(site->id);
    details["autoindex"] = *body->autoindex;
    auto done = co_await commit_audited(*tx, state,
                                        audit_entry(caller->user_id, "site.autoindex.updated_requested", "site",
                                                    site->id, std::move(details), correlation));
    if (!done) co_return problem(std::move(done).error());
    job_id = *job;
  }
  if (version) {
    const Uuid correlation = random_uuid();
    // No statement updates the site's row here; the new version travels in the job's payload. The
    // same object is copied for the job and then moved into the audit row, so the enqueue has to
    // come first.
    object details = site_payload(site->id);
    details["new_php_version"] = *version;
    auto tx = co_await conn->transaction();
    if (!tx) co_return db_problem(tx.error());
    auto job = co_await jobs::queue::enqueue(*tx, JobKind::change_php_version, boost::json::value(details), correlation);
    if (!job) co_return problem(ApiError::internal("enqueue change_php_version: " + job.error().message));
    auto done = co_await commit_audited(*tx, state,
                                        audit_entry(caller->user_id, "site.patch_requested", "site", site->id,
                                                    std::move(details), correlation));
    if (!done) co_return problem(std::move(done).error());
    job_id = *job;
  }
  object answer;
  answer["job_id"] = text(job_id);
  co_return json(202, answer);
}

// ---- DELETE /sites/{id} ----

asio::awaitable<http::Response> remove(const AppState& state, http::Request req) {
  auto call = co_await routes::frame(req, state, {.scope = write_scope, .path_id = "id"});
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  const auto* caller = &call->caller;

  // A deletion that is queued or under way is answered again; after a failed one a new job
  // starts, so a deletion can be retried.
  auto live = co_await jobs::live_correlation(*state.db, JobKind::delete_site, jobs::PayloadKey::site_id, site->id);
  if (!live) co_return problem(ApiError::internal("enqueue: " + live.error().message));
  // The id of a live deletion is handed to enqueue again; with none live a fresh id is drawn.
  const Uuid correlation = live->value_or(random_uuid());

  // The slug goes into the audit row only; the job is given the site's id and nothing else.
  object details = site_payload(site->id);
  details["slug"] = site->slug;
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  auto job = co_await jobs::queue::enqueue(*tx, JobKind::delete_site, boost::json::value(site_payload(site->id)),
                                           correlation);
  if (!job) co_return problem(ApiError::internal("enqueue: " + job.error().message));
  // Each accepted request writes an audit row, also when it is answered with a deletion already
  // queued.
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(caller->user_id, "site.delete_requested", "site", site->id,
                                                  std::move(details), correlation));
  if (!done) co_return problem(std::move(done).error());
  object answer;
  answer["job_id"] = text(*job);
  co_return json(202, answer);
}

}  // namespace

// The handlers read the path parameter under the name "id", so {id} must keep that name.
http::Router routes(AppState state) {
  http::Router r;
  r.post("/sites", bind(state, &create));
  r.get("/sites", bind(state, &list));
  r.get("/sites/{id}", bind(state, &get));
  r.patch("/sites/{id}", bind(state, &patch));
  r.delete_("/sites/{id}", bind(state, &remove));
  return r;
}

}  // namespace halvenord::routes::user::sites
