#include "helper_client/client.hpp"

#include <limits>

namespace helper_client {

namespace {
constexpr std::chrono::seconds short_call{30};
constexpr std::chrono::seconds long_call{6 * 3600};
constexpr std::chrono::seconds grace{30};
// Own time-outs beyond a year are treated as a year (keeps the clock arithmetic finite).
constexpr std::uint64_t max_own_timeout = 365ull * 24 * 3600;

std::chrono::seconds own_timeout(std::uint64_t secs) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, max_own_timeout))) + grace;
}
}  // namespace

std::chrono::seconds call_deadline(const Request& request) {
  switch (request.verb()) {
    case Verb::GitSubprocess: return own_timeout(request.get_if<req::GitSubprocess>()->timeout_secs);
    case Verb::RunAppBuild: return own_timeout(request.get_if<req::RunAppBuild>()->timeout_secs);
    case Verb::FsDelete: return request.get_if<req::FsDelete>()->recursive ? long_call : short_call;
    case Verb::DeleteUser: return request.get_if<req::DeleteUser>()->purge ? long_call : short_call;
    case Verb::ResticRun:
    case Verb::MariadbDumpDb:
    case Verb::MariadbImportDump:
    case Verb::WpDownload:
    case Verb::WpExtract:
    case Verb::WpWriteConfig:
    case Verb::WpRunInstall:
    case Verb::FsExtract:
    case Verb::FsCompress:
    case Verb::FsCopy:
    case Verb::CleanupBackupTemp:
    case Verb::DeleteRestoreStaging:
    case Verb::ReadAccessLog:
      return long_call;
    default:
      return short_call;
  }
}

bool long_running(const Request& request) { return call_deadline(request) > short_call; }

}  // namespace helper_client
