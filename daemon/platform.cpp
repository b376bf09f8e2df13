#include "daemon/platform.hpp"

#include <boost/url/parse.hpp>

namespace halvenord {

hv::Result<std::shared_ptr<PdnsClient>, std::string> PdnsClient::create(std::string api_url, std::string api_key) {
  auto parsed = boost::urls::parse_absolute_uri(api_url);
  if (!parsed) return std::unexpected(parsed.error().message());
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return std::unexpected("unsupported scheme " + std::string(parsed->scheme()));
  return std::shared_ptr<PdnsClient>(new PdnsClient(std::move(api_url), std::move(api_key)));
}

boost::asio::awaitable<hv::Result<std::vector<std::string>, std::string>> StubDnsVerifier::lookup_txt(std::string) {
  co_return std::vector<std::string>{token_};
}

boost::asio::awaitable<hv::Result<std::vector<std::string>, std::string>> ResolverDnsVerifier::lookup_txt(
    std::string name) {
  co_return std::unexpected("TXT lookup of " + name + " is not available in this build");
}

}  // namespace halvenord
