#include "daemon/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace halvenord::config {
namespace {

// Every required key with a valid value, in the order of the key table.
const std::vector<std::pair<std::string, std::string>> required_values{
    {"panel_host", "\"panel.example.net\""},
    {"admin_listen", "\"127.0.0.1:8400\""},
    {"user_listen", "\"[::1]:8401\""},
    {"helper_socket", "\"/run/halvenore/helper.sock\""},
    {"postgres_url", "\"postgres://halvenord@127.0.0.1/halvenord\""},
    {"mariadb_admin_url", "\"mysql://root@127.0.0.1:3306/\""},
    {"powerdns_api_url", "\"http://127.0.0.1:8081\""},
    {"powerdns_api_key_path", "\"/etc/halvenore/pdns.key\""},
    {"master_key_path", "\"/etc/halvenore/master.key\""},
    {"internal_ca_cert_path", "\"/etc/halvenore/ca.crt\""},
    {"internal_ca_key_path", "\"/etc/halvenore/ca.key\""},
    {"panel_cert_path", "\"/etc/halvenore/panel.crt\""},
    {"panel_key_path", "\"/etc/halvenore/panel.key\""},
    {"redis_url", "\"redis://127.0.0.1:6379/\""},
    {"data_dir", "\"/var/lib/halvenore\""},
    {"log_dir", "\"/var/log/halvenore\""},
    {"update_channel", "\"stable\""},
    {"acme_account_email", "\"admin@example.net\""},
    {"acme_directory_url", "\"https://acme-v02.api.letsencrypt.org/directory\""},
    {"dns_verify_backend", "\"resolver\""},
    {"wordpress_pinned_version", "\"6.6.2\""},
    {"wordpress_sha256", "\"" + std::string(64, 'a') + "\""},
    {"pma_signon_key_path", "\"/etc/halvenore/pma.key\""},
    {"deploy_webhook_key_path", "\"/etc/halvenore/deploy.key\""},
    {"jail_skeleton_path", "\"/srv/jail/skel\""},
    {"jail_node_skeleton_path", "\"/srv/jail/node-skel\""},
    {"jail_log_dir", "\"/var/log/jail\""},
};

// A file of the required keys, leaving out `skip`, with `extra` appended
// (extra lines after the root keys; tables must come last).
std::string file(const std::set<std::string>& skip = {}, const std::string& extra = "",
                 const std::map<std::string, std::string>& replace = {}) {
  std::string text;
  for (const auto& [k, v] : required_values) {
    if (skip.contains(k)) continue;
    auto it = replace.find(k);
    text += fmt::format("{} = {}\n", k, it == replace.end() ? v : it->second);
  }
  return text + extra;
}

std::string load_error(const std::string& text) {
  auto r = load(text);
  if (r) {
    ADD_FAILURE() << "loaded:\n" << text;
    return {};
  }
  EXPECT_EQ(r.error().kind, DaemonError::Kind::Config);
  return r.error().message;
}

Config loaded(const std::string& text) {
  auto r = load(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : Config{};
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// ---- the key table ----

TEST(ConfigKeys, TableOrderAndRequiredKeys) {
  const std::vector<std::string> optional{"hosts", "internal_ca_algorithm", "acme_ca_path", "dns_verify_stub_token",
                                          "mailcow_default_api_url", "zerossl_directory_url",
                                          "trusted_proxies", "backup_jobs_at_once", "dns_verify_name_servers",
                                          "periodic_job_every", "cert_renew_again_after_secs",
                                          "cert_orders_per_account_per_day"};
  std::vector<std::string> required;
  for (const auto& k : keys()) {
    const bool is_optional = std::find(optional.begin(), optional.end(), k.key) != optional.end();
    EXPECT_EQ(k.required, !is_optional) << k.key;
    if (k.required) required.emplace_back(k.key);
  }
  EXPECT_EQ(keys().size(), 39u);
  ASSERT_EQ(required.size(), 27u);
  for (std::size_t i = 0; i < required.size(); ++i) EXPECT_EQ(required[i], required_values[i].first);
}

TEST(ConfigLoad, RequiredKeysAloneLoadWithDefaults) {
  const Config c = loaded(file());
  EXPECT_EQ(c.panel_host, "panel.example.net");
  EXPECT_EQ(c.admin_listen.to_string(), "127.0.0.1:8400");
  EXPECT_EQ(c.user_listen.to_string(), "[::1]:8401");
  EXPECT_EQ(c.helper_socket, "/run/halvenore/helper.sock");
  EXPECT_EQ(c.postgres_url, "postgres://halvenord@127.0.0.1/halvenord");
  EXPECT_EQ(c.master_key_path, "/etc/halvenore/master.key");
  EXPECT_EQ(c.redis_url, "redis://127.0.0.1:6379/");
  EXPECT_EQ(c.update_channel, UpdateChannel::Stable);
  EXPECT_EQ(c.dns_verify_backend, DnsVerifyBackend::Resolver);
  EXPECT_EQ(c.wordpress_sha256, std::string(64, 'a'));
  EXPECT_EQ(c.jail_log_dir, "/var/log/jail");
  // Defaults of the optional keys.
  EXPECT_TRUE(c.hosts.empty());
  EXPECT_EQ(c.internal_ca_algorithm, "ed25519");
  EXPECT_FALSE(c.dns_verify_stub_token);
  EXPECT_FALSE(c.mailcow_default_api_url);
  EXPECT_EQ(c.zerossl_directory_url, "https://acme.zerossl.com/v2/DV90");
  EXPECT_FALSE(c.test_only_postgres_acquire_timeout);
  EXPECT_EQ(c.trusted_proxies, default_trusted_proxies());
}

TEST(ConfigLoad, OptionalKeysWhenGiven) {
  const Config c = loaded(file({}, R"(internal_ca_algorithm = "p256"
dns_verify_stub_token = "tok"
mailcow_default_api_url = "https://mail.example.net"
zerossl_directory_url = "https://zerossl.test/v2/DV90"
)"));
  EXPECT_EQ(c.internal_ca_algorithm, "p256");
  EXPECT_EQ(c.dns_verify_stub_token, "tok");
  EXPECT_EQ(c.mailcow_default_api_url, "https://mail.example.net");
  EXPECT_EQ(c.zerossl_directory_url, "https://zerossl.test/v2/DV90");
}

TEST(ConfigLoad, BackupJobsAtOnceIsAPositiveCount) {
  EXPECT_FALSE(loaded(file()).backup_jobs_at_once);
  EXPECT_EQ(loaded(file({}, "backup_jobs_at_once = 3\n")).backup_jobs_at_once, 3u);
  const struct {
    const char* value;
    const char* error;
  } refused[] = {
      {"0", "key `backup_jobs_at_once`: invalid value: integer `0`, expected a positive integer"},
      {"-2", "key `backup_jobs_at_once`: invalid value: integer `-2`, expected a positive integer"},
      {"\"2\"", "key `backup_jobs_at_once`: invalid type: string \"2\", expected a positive integer"},
  };
  for (const auto& r : refused) {
    const std::string err = load_error(file({}, fmt::format("backup_jobs_at_once = {}\n", r.value)));
    EXPECT_TRUE(contains(err, r.error)) << err;
  }
}

// The job workers' share for periodic jobs may be 0 (requested jobs always first); the
// renewal bounds may not.
TEST(ConfigLoad, TheCountsOfTheQueueAndOfRenewalsHaveDefaultsAndBounds) {
  const Config defaults = loaded(file());
  EXPECT_EQ(defaults.periodic_job_every, 4u);
  EXPECT_EQ(defaults.cert_renew_again_after_secs, 3600u);
  EXPECT_EQ(defaults.cert_orders_per_account_per_day, 20u);
  const Config given = loaded(file({}, "periodic_job_every = 0\ncert_renew_again_after_secs = 60\n"
                                       "cert_orders_per_account_per_day = 5\n"));
  EXPECT_EQ(given.periodic_job_every, 0u);
  EXPECT_EQ(given.cert_renew_again_after_secs, 60u);
  EXPECT_EQ(given.cert_orders_per_account_per_day, 5u);
  const struct {
    const char* line;
    const char* error;
  } refused[] = {
      {"periodic_job_every = -1", "key `periodic_job_every`: invalid value: integer `-1`, expected a non-negative integer"},
      {"periodic_job_every = \"4\"", "key `periodic_job_every`: invalid type: string \"4\", expected a non-negative integer"},
      {"cert_renew_again_after_secs = 0",
       "key `cert_renew_again_after_secs`: invalid value: integer `0`, expected a positive integer"},
      {"cert_orders_per_account_per_day = 0",
       "key `cert_orders_per_account_per_day`: invalid value: integer `0`, expected a positive integer"},
  };
  for (const auto& r : refused) {
    const std::string err = load_error(file({}, std::string(r.line) + "\n"));
    EXPECT_TRUE(contains(err, r.error)) << err;
  }
}

TEST(ConfigLoad, TextIsKeptAsWritten) {
  const Config c = loaded(file({}, "", {{"panel_host", "\" Panel.Example \""}, {"wordpress_sha256", "\"  AB  \""}}));
  EXPECT_EQ(c.panel_host, " Panel.Example ");
  EXPECT_EQ(c.wordpress_sha256, "  AB  ");
}

// ---- missing keys ----

TEST(ConfigLoad, EmptyFileNamesPanelHost) { EXPECT_EQ(load_error(""), "missing field `panel_host`"); }

TEST(ConfigLoad, EachMissingRequiredKeyIsNamed) {
  for (const auto& [key, value] : required_values) {
    EXPECT_EQ(load_error(file({key})), fmt::format("missing field `{}`", key));
  }
}

TEST(ConfigLoad, TheFirstMissingKeyInTableOrderIsNamed) {
  EXPECT_EQ(load_error(file({"redis_url", "admin_listen"})), "missing field `admin_listen`");
  // Removing every key from position i on names key i.
  for (std::size_t i = 0; i < required_values.size(); ++i) {
    std::set<std::string> skip;
    for (std::size_t j = i; j < required_values.size(); ++j) skip.insert(required_values[j].first);
    EXPECT_EQ(load_error(file(skip)), fmt::format("missing field `{}`", required_values[i].first));
  }
}

// ---- values of the wrong kind ----

TEST(ConfigLoad, EveryStringKeyRefusesNumbersAndBooleans) {
  for (const auto& k : keys()) {
    if (k.key == "hosts" || k.key == "trusted_proxies" || k.key == "backup_jobs_at_once" ||
        k.key == "dns_verify_name_servers" || k.key == "periodic_job_every" ||
        k.key == "cert_renew_again_after_secs" || k.key == "cert_orders_per_account_per_day")
      continue;
    for (const auto& [value, what] : std::vector<std::pair<std::string, std::string>>{
             {"5", "integer `5`"}, {"true", "boolean `true`"}, {"1.5", "floating point `1.5`"}}) {
      const std::string key(k.key);
      const std::string err = k.required ? load_error(file({}, "", {{key, value}}))
                                         : load_error(file({}, fmt::format("{} = {}\n", key, value)));
      EXPECT_TRUE(contains(err, fmt::format("key `{}`", key))) << err;
      EXPECT_TRUE(contains(err, fmt::format("invalid type: {}, expected a string", what))) << err;
      EXPECT_TRUE(err.starts_with("TOML parse error at line ")) << err;
    }
  }
}

TEST(ConfigLoad, AdminListenAsIntegerGivesPosition) {
  EXPECT_EQ(load_error("panel_host = \"x\"\nadmin_listen = 8080\n"),
            "TOML parse error at line 2, column 16: key `admin_listen`: invalid type: integer `8080`, expected a string");
}

TEST(ConfigLoad, TheFirstBadValueInTheFileWins) {
  // user_listen stands before admin_listen in the file: it is reported first.
  const std::string text = "user_listen = 1\nadmin_listen = 2\n" + file({"admin_listen", "user_listen"});
  EXPECT_TRUE(contains(load_error(text), "key `user_listen`"));
  const std::string reversed = "admin_listen = 2\nuser_listen = 1\n" + file({"admin_listen", "user_listen"});
  EXPECT_TRUE(contains(load_error(reversed), "key `admin_listen`"));
}

TEST(ConfigLoad, BadValuesAreReportedBeforeMissingKeys) {
  const std::string text = "update_channel = \"nightly\"\n";
  EXPECT_TRUE(contains(load_error(text), "key `update_channel`"));
}

TEST(ConfigLoad, SyntaxErrorsAndDuplicateKeysFail) {
  EXPECT_TRUE(load_error(file() + "oops = \n").starts_with("TOML parse error at line 28"));
  const std::string dup = load_error(file() + "panel_host = \"again\"\n");
  EXPECT_TRUE(dup.starts_with("TOML parse error at line 28")) << dup;
  EXPECT_TRUE(contains(dup, "panel_host")) << dup;
}

// ---- unknown keys ----

TEST(ConfigLoad, UnknownKeysAreSkippedWhateverTheirValue) {
  const Config c = loaded(file({}, R"(internal_ca_algoritm = "rsa"
some_number = 42
some_array = [1, "two", { three = 3 }]
[some_table]
nested = { deep = true }
)"));
  EXPECT_EQ(c.internal_ca_algorithm, "ed25519") << "a misspelled optional key keeps the default";
}

// ---- enumerations ----

TEST(ConfigLoad, EnumerationSpellings) {
  struct Case {
    std::string key, value;
    bool ok;
  };
  const std::vector<Case> cases{
      {"update_channel", "stable", true},   {"update_channel", "beta", true},
      {"update_channel", "Stable", false},  {"update_channel", "BETA", false},
      {"update_channel", "", false},        {"dns_verify_backend", "resolver", true},
      {"dns_verify_backend", "stub", true}, {"dns_verify_backend", "Stub", false},
      {"dns_verify_backend", "dns", false},
  };
  for (const auto& c : cases) {
    auto r = load(file({}, "", {{c.key, "\"" + c.value + "\""}}));
    EXPECT_EQ(bool(r), c.ok) << c.key << " = " << c.value;
  }
  EXPECT_TRUE(contains(load_error(file({}, "", {{"update_channel", "\"Stable\""}})),
                       "unknown variant `Stable`, expected `stable` or `beta`"));
  EXPECT_TRUE(contains(load_error(file({}, "", {{"dns_verify_backend", "\"dns\""}})),
                       "unknown variant `dns`, expected `resolver` or `stub`"));
  EXPECT_EQ(loaded(file({}, "", {{"update_channel", "\"beta\""}})).update_channel, UpdateChannel::Beta);
}

TEST(ConfigLoad, StubBackendWithoutTokenLoads) {
  const Config c = loaded(file({}, "", {{"dns_verify_backend", "\"stub\""}}));
  EXPECT_EQ(c.dns_verify_backend, DnsVerifyBackend::Stub);
  EXPECT_FALSE(c.dns_verify_stub_token);
}

// ---- socket addresses ----

TEST(ConfigLoad, SocketAddresses) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: refused
  };
  const std::vector<Case> cases{
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"10.1.2.3:65535", "10.1.2.3:65535"},
      {"[::1]:8080", "[::1]:8080"},
      {"[2001:DB8:0:0::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]:80"},
      {"localhost:8080", ""},
      {"panel.example.net:443", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:99999999999", ""},
      {"127.0.0.1:80a", ""},
      {"127.0.0.1:-1", ""},
      {"127.0.0.1:+80", ""},
      {"::1:8080", ""},
      {"[::1]", ""},
      {"[::1]:", ""},
      {"[127.0.0.1]:80", ""},
      {"1.2.3:80", ""},
      {"01.2.3.4:80", ""},
      {"1.2.3.256:80", ""},
      {"127.0.0.1:080", "127.0.0.1:80"},
      {" 127.0.0.1:80", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto parsed = SocketAddr::parse(c.text);
    EXPECT_EQ(parsed ? parsed->to_string() : "", c.canonical) << c.text;
    auto r = load(file({}, "", {{"admin_listen", "\"" + c.text + "\""}}));
    EXPECT_EQ(bool(r), !c.canonical.empty()) << c.text;
    if (!r) EXPECT_TRUE(contains(r.error().message, "key `admin_listen`")) << r.error().message;
  }
}

// ---- hosts ----

constexpr std::string_view host_a = "6f1c3b2a-9d4e-4f8a-b0c1-d2e3f4a5b6c7";
constexpr std::string_view host_b = "00000000-0000-0000-0000-0000000000b2";

TEST(ConfigHosts, ArrayOfTables) {
  const Config c = loaded(file({}, fmt::format(R"(
[[hosts]]
id = "{}"
hostname = "web1"
address = "203.0.113.5"
comment = "extra keys are skipped"

[[hosts]]
address = "web2.internal:7443"
hostname = "web2"
id = "{}"
)",
                                               host_a, host_b)));
  ASSERT_EQ(c.hosts.size(), 2u);
  EXPECT_EQ(ids::to_string(c.hosts[0].id), host_a);
  EXPECT_EQ(c.hosts[0].hostname, "web1");
  EXPECT_EQ(c.hosts[0].address, "203.0.113.5");
  EXPECT_EQ(ids::to_string(c.hosts[1].id), host_b);
  EXPECT_EQ(c.hosts[1].address, "web2.internal:7443") << "addresses are kept as written";
}

TEST(ConfigHosts, InlineTablesAndArrays) {
  const Config c = loaded(file({}, fmt::format(R"(hosts = [
  {{ id = "{}", hostname = "a", address = "1.1.1.1" }},
  ["{}", "b", "2.2.2.2"],
  ["{}", "c", "3.3.3.3", 99, "ignored"],
]
)",
                                               host_a, host_b, host_a)));
  ASSERT_EQ(c.hosts.size(), 3u);
  EXPECT_EQ(c.hosts[0].hostname, "a");
  EXPECT_EQ(c.hosts[1].hostname, "b");
  EXPECT_EQ(ids::to_string(c.hosts[1].id), host_b);
  EXPECT_EQ(c.hosts[2].hostname, "c");
  EXPECT_EQ(c.hosts[2].address, "3.3.3.3");
}

TEST(ConfigHosts, Failures) {
  struct Case {
    std::string hosts;  // the text after "hosts = "
    std::string expect;
  };
  const std::vector<Case> cases{
      {fmt::format(R"([{{ id = "{}", hostname = "a" }}])", host_a), "key `hosts[0]`: missing field `address`"},
      {R"([{ hostname = "a", address = "b" }])", "missing field `id`"},
      {fmt::format(R"([{{ id = "{}", address = "b" }}])", host_a), "missing field `hostname`"},
      {R"([{ id = "not-a-uuid", hostname = "a", address = "b" }])", "key `hosts[0].id`: invalid UUID \"not-a-uuid\""},
      {fmt::format(R"([{{ id = "{}", hostname = 5, address = "b" }}])", host_a),
       "key `hosts[0].hostname`: invalid type: integer `5`, expected a string"},
      {fmt::format(R"([["{}", "a"]])", host_a), "key `hosts[0]`: invalid length 2, expected 3 values"},
      {R"([["nope", "a", "b"]])", "key `hosts[0][0]`: invalid UUID"},
      {R"(["just a string"])", "key `hosts[0]`: invalid type: string \"just a string\", expected a host entry"},
      {R"("web1")", "key `hosts`: invalid type: string \"web1\", expected an array of host entries"},
      {R"({ id = "x" })", "key `hosts`: invalid type: table, expected an array of host entries"},
  };
  for (const auto& c : cases) {
    const std::string err = load_error(file({}, "hosts = " + c.hosts + "\n"));
    EXPECT_TRUE(contains(err, c.expect)) << c.hosts << "\n -> " << err;
  }
  const std::string second = load_error(file({}, fmt::format(R"(
[[hosts]]
id = "{}"
hostname = "a"
address = "b"

[[hosts]]
id = "{}"
hostname = "b"
)",
                                                              host_a, host_b)));
  EXPECT_TRUE(contains(second, "key `hosts[1]`: missing field `address`")) << second;
}

// ---- the test-only acquisition time-out ----

// ---- dns_verify_name_servers ----

// Left out, the resolver verifier asks the public resolvers; a configuration names its own
// (the development stack's PowerDNS), and what is not address:port is refused at its entry.
TEST(ConfigNameServers, DefaultListOwnListAndRefusals) {
  EXPECT_EQ(loaded(file({}, "")).dns_verify_name_servers,
            (std::vector<std::string>{"1.1.1.1:53", "1.0.0.1:53", "[2606:4700:4700::1111]:53", "[2606:4700:4700::1001]:53"}));
  EXPECT_EQ(loaded(file({}, "dns_verify_name_servers = [\"127.0.0.1:5353\", \"[::1]:53\"]\n")).dns_verify_name_servers,
            (std::vector<std::string>{"127.0.0.1:5353", "[::1]:53"}));
  const struct {
    std::string value;
    std::string expected;
  } cases[] = {
      {"\"127.0.0.1:53\"", "key `dns_verify_name_servers`: invalid type: string \"127.0.0.1:53\", expected an array of name servers"},
      {"[]", "key `dns_verify_name_servers`: no name servers: at least one is needed"},
      {"[\"127.0.0.1\"]", "key `dns_verify_name_servers[0]`: invalid name server \"127.0.0.1\""},
      {"[\"127.0.0.1:53\", \"ns.example:53\"]", "key `dns_verify_name_servers[1]`: invalid name server \"ns.example:53\""},
      {"[\"127.0.0.1:0\"]", "invalid name server \"127.0.0.1:0\""},
      {"[\"::1:53\"]", "invalid name server \"::1:53\""},
  };
  for (const auto& c : cases) {
    const std::string err = load_error(file({}, "dns_verify_name_servers = " + c.value + "\n"));
    EXPECT_TRUE(contains(err, c.expected)) << c.value << " -> " << err;
  }
}

// ---- trusted_proxies ----

TEST(ConfigTrustedProxies, DefaultIsLoopbackOnly) {
  std::vector<std::string> texts;
  for (const auto& n : default_trusted_proxies()) texts.push_back(n.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.0/8", "::1/128"}));
}

TEST(ConfigTrustedProxies, AddressesAndBlocks) {
  const Config c = loaded(file({}, "trusted_proxies = [\"10.1.2.3\", \"192.168.0.0/16\", \"2001:db8::/32\", "
                                   "\"10.9.9.9/8\"]\n"));
  std::vector<std::string> texts;
  for (const auto& n : c.trusted_proxies) texts.push_back(n.to_string());
  // A bare address is its own /32 (/128); host bits below the prefix are cleared.
  EXPECT_EQ(texts, (std::vector<std::string>{"10.1.2.3/32", "192.168.0.0/16", "2001:db8::/32", "10.0.0.0/8"}));
  // An empty list trusts nobody.
  EXPECT_TRUE(loaded(file({}, "trusted_proxies = []\n")).trusted_proxies.empty());
}

TEST(ConfigTrustedProxies, Failures) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"\"127.0.0.1\"", "key `trusted_proxies`: invalid type: string \"127.0.0.1\", expected an array of addresses or CIDR blocks"},
      {"[5]", "key `trusted_proxies[0]`: invalid type: integer `5`, expected a string"},
      {"[\"10.0.0.0/33\"]", "key `trusted_proxies[0]`: invalid address or CIDR block \"10.0.0.0/33\""},
      {"[\"::1\", \"::/129\"]", "key `trusted_proxies[1]`: invalid address or CIDR block \"::/129\""},
      {"[\"10.0.0.0/\"]", "invalid address or CIDR block \"10.0.0.0/\""},
      {"[\"10.0.0.0/a\"]", "invalid address or CIDR block \"10.0.0.0/a\""},
      {"[\"localhost\"]", "invalid address or CIDR block \"localhost\""},
      {"[\"010.0.0.1\"]", "invalid address or CIDR block \"010.0.0.1\""},
      {"[\" 10.0.0.1\"]", "invalid address or CIDR block \" 10.0.0.1\""},
  };
  for (const auto& c : cases) {
    const std::string err = load_error(file({}, "trusted_proxies = " + c.value + "\n"));
    EXPECT_TRUE(contains(err, c.expected)) << c.value << " -> " << err;
    EXPECT_TRUE(err.starts_with("TOML parse error at line ")) << err;
  }
}

TEST(ConfigTrustedProxies, Membership) {
  const auto bytes = [](std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
  };
  const auto net = [](std::string_view text) { return *IpNetwork::parse(text); };
  EXPECT_TRUE(net("127.0.0.0/8").contains(bytes({127, 1, 2, 3})));
  EXPECT_FALSE(net("127.0.0.0/8").contains(bytes({128, 0, 0, 1})));
  EXPECT_TRUE(net("10.0.0.0/9").contains(bytes({10, 127, 255, 255})));
  EXPECT_FALSE(net("10.0.0.0/9").contains(bytes({10, 128, 0, 0})));
  EXPECT_TRUE(net("0.0.0.0/0").contains(bytes({203, 0, 113, 9})));
  EXPECT_TRUE(net("192.0.2.7").contains(bytes({192, 0, 2, 7})));
  EXPECT_FALSE(net("192.0.2.7").contains(bytes({192, 0, 2, 8})));
  // An IPv4-mapped IPv6 peer counts as its IPv4 address; IPv4 networks never hold IPv6.
  EXPECT_TRUE(net("127.0.0.0/8").contains(bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1})));
  EXPECT_FALSE(net("127.0.0.0/8").contains(bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})));
  EXPECT_TRUE(net("::1/128").contains(bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})));
  EXPECT_FALSE(net("::1/128").contains(bytes({127, 0, 0, 1})));
  EXPECT_TRUE(net("2001:db8::/32").contains(bytes({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})));
  EXPECT_FALSE(net("2001:db8::/32").contains(bytes({0x20, 0x01, 0x0d, 0xb9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
  EXPECT_FALSE(net("::1/128").contains(bytes({1, 2, 3})));
}

TEST(ConfigLoad, TestOnlyAcquireTimeout) {
  EXPECT_EQ(loaded(file({}, "test_only_postgres_acquire_timeout_ms = 250\n")).test_only_postgres_acquire_timeout,
            std::chrono::milliseconds(250));
  // Anything else is skipped like an unknown key.
  for (std::string value : {"\"250\"", "0", "-5", "[1]", "true"}) {
    auto r = load(file({}, "test_only_postgres_acquire_timeout_ms = " + value + "\n"));
    ASSERT_TRUE(r) << value;
    EXPECT_FALSE(r->test_only_postgres_acquire_timeout) << value;
  }
}

// ---- redaction of URL credentials ----

TEST(RedactUrl, HidesUserInformationAndDropsTheQuery) {
  struct Case {
    std::string url, shown;
  };
  const std::vector<Case> cases{
      {"redis://127.0.0.1:6379/", "redis://127.0.0.1:6379/"},
      {"redis://:s3cret@127.0.0.1:6379/0", "redis://***@127.0.0.1:6379/0"},
      {"redis://user:pa@ss@redis.internal:6379", "redis://***@redis.internal:6379"},
      {"redis://user:pa/ss@redis.internal", "redis://***@redis.internal"},
      {"rediss://default:pw@[::1]:6380", "rediss://***@[::1]:6380"},
      {"postgres://halvenord:pw@db/halvenord", "postgres://***@db/halvenord"},
      {"not a url", "not a url"},
      {"user:pw@host:6379", "***@host:6379"},
      {"", ""},
      // Queries and fragments carry credentials too (restic and Git remotes, libpq URLs).
      {"postgres://db/halvenord?password=s3cret&sslmode=require", "postgres://db/halvenord"},
      {"redis://:pw@host:6379/0?password=s3cret", "redis://***@host:6379/0"},
      {"s3:https://s3.example/bucket?access_key=AK&secret_key=SK", "s3:https://s3.example/bucket"},
      {"https://git.example/repo.git#token=s3cret", "https://git.example/repo.git"},
      {"https://user:pa?ss@git.example/repo.git", "https://***@git.example/repo.git"},
      {"https://git.example/repo.git?u=a@b", "https://***@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace halvenord::config
