// Mail: the host's token of the mail service, where a host keeps it.
#include "dev_helper/call.hpp"

namespace dev_helper {

namespace {

struct Mail : Call {
  // Where a host keeps its mail API token, so that fs_read_config_file of that path reads it.
  Answer operator()(const hc::req::MailcowApiTokenWrite& r) {
    auto held = records();
    auto p = sb.host("/etc/halvenore/mailcow_api.token");
    if (!p) return bad_params(p.error());
    DH_TRY(write_file(*p, hc::to_bytes(r.token.value), 0600));
    return ok(hc::resp::MailcowApiTokenWritten{});
  }
};

}  // namespace

Answer verbs::mail(Call call, const hc::Request& request) { return dispatch(Mail{call}, request); }

}  // namespace dev_helper
