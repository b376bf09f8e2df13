#include "daemon/jobs/kinds/nginx_vhost_update.hpp"

#include "daemon/jobs/kinds/site_files.hpp"
#include "daemon/vhost/vhost.hpp"
#include "helper_client/client.hpp"
#include "pg/pool.hpp"

#include <fmt/format.h>

#include <algorithm>

template class halvenord::jobs::KindHandler<halvenord::jobs::kinds::nginx_vhost_update::Kind>;

namespace halvenord::jobs::kinds::nginx_vhost_update {

namespace {

namespace asio = boost::asio;
namespace hc = helper_client;
using hc::ResponseKind;

// Password files are readable by the nginx workers.
constexpr std::uint16_t htpasswd_mode = 0644;

// A password file holds exactly one "user:hash" line: a further ':' or a line break in the
// user name or the hash would let one protected location's password open another.
hv::Result<void, JobError> one_htpasswd_line(const vhost::HtpasswdFile& file) {
  const std::string_view line = file.content;
  const bool one_line = line.ends_with('\n') && std::count(line.begin(), line.end(), '\n') == 1 &&
                        line.find('\r') == std::string_view::npos;
  if (one_line && std::count(line.begin(), line.end(), ':') == 1) return {};
  return std::unexpected(JobError::validation(
      "protected_dirs",
      fmt::format("password file {} must hold one user:hash line (no ':', CR or LF in either)", file.rel_path)));
}

}  // namespace

asio::awaitable<JobResult> Kind::run(AppState state, Payload payload, std::vector<Step>& steps,
                                     Journal<Step>& journal) {
  if (!state.db) co_return std::unexpected(JobError::internal("no database pool"));
  const SiteId site = payload.site_id;
  const auto site_text = ids::to_string(site.value);
  auto built = HV_CO_TRY(co_await vhost::build_site_context(*state.db, site));
  auto helper = HV_CO_TRY(co_await helper_for_account(state, built.account_id));

  // The password files first: nginx must find each one the vhost names once it is loaded.
  if (!built.htpasswd_files.empty()) {
    const std::uint32_t uid = HV_CO_TRY(account_uid(built.os_uid));
    for (const auto& file : built.htpasswd_files) {
      HV_CO_TRY(one_htpasswd_line(file));
      hc::Request write =
          hc::req::FsWriteFile{uid, built.home_dir, file.rel_path, hc::to_bytes(file.content), htpasswd_mode};
      HV_CO_TRY(co_await call(helper, std::move(write), ResponseKind::FsFileWritten,
                              "unexpected response to FsWriteFile (htpasswd): {}"));
    }
  }

  auto r = HV_CO_TRY(make_renderer());
  auto text = vhost::render(r, built);
  if (!text)
    co_return std::unexpected(JobError::internal(fmt::format("render nginx vhost: {}", text.error().to_string())));

  hc::Request write_vhost = hc::req::WriteNginxVhost{site_text, hc::to_bytes(*text)};
  HV_CO_TRY(co_await call(helper, std::move(write_vhost), ResponseKind::NginxVhostWritten,
                          "unexpected response to WriteNginxVhost: {}"));
  steps.push_back(NginxVhostRewritten{});
  HV_CO_TRY(co_await journal(steps));

  hc::Request reload = hc::req::ReloadNginx{};
  HV_CO_TRY(
      co_await call(helper, std::move(reload), ResponseKind::NginxReloaded, "unexpected response to ReloadNginx: {}"));
  steps.push_back(NginxReloaded{});
  HV_CO_TRY(co_await journal(steps));
  co_return JobResult{};
}

asio::awaitable<JobResult> Kind::rollback(AppState, Step) { co_return JobResult{}; }

}  // namespace halvenord::jobs::kinds::nginx_vhost_update
