// The helper protocol's line codec: request encodings byte for byte, the strict reply reader
// with its error texts, and the diagnostic renderings.
#include "dev_helper/wire.hpp"
#include "helper_client/client.hpp"
#include "helper_client/detail/member_stream.hpp"
#include "helper_client/protocol.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace hc = helper_client;
using namespace std::string_literals;

namespace {

// Encodes one request under the given id and hands back the wire line. A failed encoding is
// reported as a test failure here and then yields an empty string, so the caller's comparison
// fails too instead of reading a value that is not there.
std::string enc(hc::Request r, std::uint64_t id = 7) {
  auto out = hc::encode_request(hc::RpcRequest{id, std::move(r)});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
  return out ? *out : std::string();
}

// One row of the encoding table: a label for failure messages, the request, and the exact line
// expected for it under id 7, the default of enc.
struct Golden {
  const char* name;
  hc::Request request;
  std::string wire;
};

// Pins the encoder's output byte for byte, so a changed member order, an omitted null or an added
// space fails here even though the JSON would still mean the same.
TEST(HelperEncode, GoldenRequests) {
  const std::vector<Golden> cases = {
      {"ping", hc::req::Ping{}, R"({"jsonrpc":"2.0","id":7,"verb":"ping"})"},
      {"reload_nginx", hc::req::ReloadNginx{}, R"({"jsonrpc":"2.0","id":7,"verb":"reload_nginx"})"},
      {"service_status", hc::req::ServiceStatus{}, R"({"jsonrpc":"2.0","id":7,"verb":"service_status"})"},
      {"pdns_signal_reload", hc::req::PdnsSignalReload{}, R"({"jsonrpc":"2.0","id":7,"verb":"pdns_signal_reload"})"},
      {"system_reboot", hc::req::SystemReboot{}, R"({"jsonrpc":"2.0","id":7,"verb":"system_reboot"})"},
      {"provision_user", hc::req::ProvisionUser{"u1001", 1001, "/home/u1001"},
       R"({"jsonrpc":"2.0","id":7,"verb":"provision_user","name":"u1001","uid":1001,"home_dir":"/home/u1001"})"},
      {"firewall_ip_block without reason", hc::req::FirewallIpBlock{"203.0.113.9", std::nullopt},
       R"({"jsonrpc":"2.0","id":7,"verb":"firewall_ip_block","target":"203.0.113.9","reason":null})"},
      {"firewall_ip_block with reason", hc::req::FirewallIpBlock{"203.0.113.9", "abuse"},
       R"({"jsonrpc":"2.0","id":7,"verb":"firewall_ip_block","target":"203.0.113.9","reason":"abuse"})"},
      {"jail_provision without skeleton", hc::req::JailProvision{1001, std::nullopt},
       R"({"jsonrpc":"2.0","id":7,"verb":"jail_provision","account_uid":1001,"skeleton_path":null})"},
      {"ssh key without from clause",
       hc::req::SshAuthorizedKeysWrite{1001, {{"ssh-ed25519", "AAAA", "laptop", std::nullopt},
                                              {"ssh-rsa", "BBBB", "ci", "10.0.0.0/8"}}},
       R"({"jsonrpc":"2.0","id":7,"verb":"ssh_authorized_keys_write","account_uid":1001,"keys":[)"
       R"({"key_type":"ssh-ed25519","key_blob":"AAAA","label":"laptop","from_clause":null},)"
       R"({"key_type":"ssh-rsa","key_blob":"BBBB","label":"ci","from_clause":"10.0.0.0/8"}]})"},
      {"app_control start", hc::req::AppControl{"s1", hc::AppAction::Start},
       R"({"jsonrpc":"2.0","id":7,"verb":"app_control","site_id":"s1","action":"start"})"},
      {"acme_run dns01", hc::req::AcmeRun{"a@example.org", {"example.org", "www.example.org"}, hc::AcmeChallengeType::Dns01},
       R"({"jsonrpc":"2.0","id":7,"verb":"acme_run","account_email":"a@example.org","domains":["example.org","www.example.org"],"challenge":"dns01"})"},
      {"firewall_open_port udp", hc::req::FirewallOpenPort{53, hc::FirewallProto::Udp, {"10.0.0.0/8"}},
       R"({"jsonrpc":"2.0","id":7,"verb":"firewall_open_port","port":53,"proto":"udp","scope":{"source":"10.0.0.0/8"}})"},
      {"firewall_close_port", hc::req::FirewallClosePort{65535, hc::FirewallProto::Tcp},
       R"({"jsonrpc":"2.0","id":7,"verb":"firewall_close_port","port":65535,"proto":"tcp"})"},
      {"write_cert", hc::req::WriteCert{"s1", hc::to_bytes("AB"), hc::Bytes{0, 255}},
       R"({"jsonrpc":"2.0","id":7,"verb":"write_cert","site_id":"s1","cert_pem":[65,66],"key_pem":[0,255]})"},
      {"fs_chmod 0755", hc::req::FsChmod{1001, "/home/u", "a/b", 0755},
       R"({"jsonrpc":"2.0","id":7,"verb":"fs_chmod","account_uid":1001,"account_home":"/home/u","rel_path":"a/b","mode":493})"},
      {"fs_write_file", hc::req::FsWriteFile{1001, "/home/u", "hi.txt", hc::to_bytes("hi"), 0644},
       R"({"jsonrpc":"2.0","id":7,"verb":"fs_write_file","account_uid":1001,"account_home":"/home/u","rel_path":"hi.txt","bytes":[104,105],"mode":420})"},
      {"fs_write_file empty", hc::req::FsWriteFile{1, "/h", "e", {}, 0600},
       R"({"jsonrpc":"2.0","id":7,"verb":"fs_write_file","account_uid":1,"account_home":"/h","rel_path":"e","bytes":[],"mode":384})"},
      {"set_cron_jobs empty", hc::req::SetCronJobs{1001, {}},
       R"({"jsonrpc":"2.0","id":7,"verb":"set_cron_jobs","uid":1001,"entries":[]})"},
      {"set_cron_jobs", hc::req::SetCronJobs{1001, {{"*/5 * * * *", "php cron.php"}}},
       R"({"jsonrpc":"2.0","id":7,"verb":"set_cron_jobs","uid":1001,"entries":[{"schedule":"*/5 * * * *","command":"php cron.php"}]})"},
      {"mariadb_grant empty", hc::req::MariadbGrant{"u", "%", "db", {}},
       R"({"jsonrpc":"2.0","id":7,"verb":"mariadb_grant","username":"u","host":"%","db_name":"db","privileges":[]})"},
      {"mariadb_grant", hc::req::MariadbGrant{"u", "localhost", "db",
                                              {hc::MariadbPrivilege::Select, hc::MariadbPrivilege::CreateTmpTables,
                                               hc::MariadbPrivilege::Delete, hc::MariadbPrivilege::Select}},
       R"({"jsonrpc":"2.0","id":7,"verb":"mariadb_grant","username":"u","host":"localhost","db_name":"db","privileges":["select","create_tmp_tables","delete","select"]})"},
      {"mariadb_delete_user", hc::req::MariadbDeleteUser{"u"},
       R"({"jsonrpc":"2.0","id":7,"verb":"mariadb_delete_user","user":"u"})"},
      {"mariadb_create_user", hc::req::MariadbCreateUser{"u", "%", "*ABC"},
       R"({"jsonrpc":"2.0","id":7,"verb":"mariadb_create_user","username":"u","host":"%","password_hash":"*ABC"})"},
      {"restic_run nulls", hc::req::ResticRun{{"/srv/repo", hc::ResticAction::Snapshots, {}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
       R"({"jsonrpc":"2.0","id":7,"verb":"restic_run","args":{"repo":"/srv/repo","action":"snapshots","paths":[],"tags":[],"snapshot_id":null,"keep_daily":null,"keep_weekly":null,"keep_monthly":null}})"},
      {"restic_run full", hc::req::ResticRun{{"r", hc::ResticAction::Forget, {"/home/a", "/home/b"}, {"daily"}, "abc", 7, 4, 12}},
       R"({"jsonrpc":"2.0","id":7,"verb":"restic_run","args":{"repo":"r","action":"forget","paths":["/home/a","/home/b"],"tags":["daily"],"snapshot_id":"abc","keep_daily":7,"keep_weekly":4,"keep_monthly":12}})"},
      {"write_app_env order", hc::req::WriteAppEnv{"s1", 1001, hc::to_bytes("A=1\n")},
       R"({"jsonrpc":"2.0","id":7,"verb":"write_app_env","site_id":"s1","account_uid":1001,"rendered_env_bytes":[65,61,49,10]})"},
      {"read_access_log roll-up", hc::req::ReadAccessLog{1001, "/home/u", "s1", "access", 1, 268435456, std::nullopt},
       R"({"jsonrpc":"2.0","id":7,"verb":"read_access_log","account_uid":1001,"account_home":"/home/u","site_id":"s1","kind":"access","day_offset":1,"max_bytes":268435456,"tail_lines":null})"},
      {"run_app_build u64 timeout", hc::req::RunAppBuild{1, "/app", {"npm", "ci"}, 18446744073709551615ull},
       R"({"jsonrpc":"2.0","id":7,"verb":"run_app_build","account_uid":1,"app_dir":"/app","argv":["npm","ci"],"timeout_secs":18446744073709551615})"},
      {"apply_systemd_resource_limits", hc::req::ApplySystemdResourceLimits{5, {100, 1 << 30, 64, 10}},
       R"({"jsonrpc":"2.0","id":7,"verb":"apply_systemd_resource_limits","uid":5,"limits":{"cpu_shares":100,"mem_max_bytes":1073741824,"pids_max":64,"io_weight":10}})"},
      {"set_user_quota", hc::req::SetUserQuota{5, {1000, 20}},
       R"({"jsonrpc":"2.0","id":7,"verb":"set_user_quota","uid":5,"quota":{"disk_bytes":1000,"inode_count":20}})"},
      {"sshd_config_render", hc::req::SshdConfigRender{{{"alice", "ready"}}},
       R"({"jsonrpc":"2.0","id":7,"verb":"sshd_config_render","accounts":[{"username":"alice","jail_state":"ready"}]})"},
      {"write_authorized_keys", hc::req::WriteAuthorizedKeys{5, {{"ssh-ed25519 AAAA x"}}},
       R"({"jsonrpc":"2.0","id":7,"verb":"write_authorized_keys","uid":5,"keys":[{"line":"ssh-ed25519 AAAA x"}]})"},
      {"line break and non-ASCII", hc::req::RestartService{"a\nb\xC3\xA9\"\\\x01\x1f\x7f\t"},
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"verb\":\"restart_service\",\"name\":\"a\\nb\xC3\xA9\\\"\\\\\\u0001\\u001f\x7f\\t\"}"},
      {"backspace and form feed", hc::req::RestartService{"\b\f\r"},
       R"({"jsonrpc":"2.0","id":7,"verb":"restart_service","name":"\b\f\r"})"},
  };
  // The encoder's result is compared as a whole string, and the row's name tells which request
  // broke.
  for (const auto& c : cases) {
    EXPECT_EQ(enc(c.request), c.wire) << c.name;
  }
}

// The id is part of the length: 17 characters up to the comma after the version, 7 for the id
// member, 13 for the verb and 1 for the closing brace make 38. An id with more digits gives a
// longer line.
TEST(HelperEncode, PingWithIdOneIsExactly38Characters) {
  const auto s = enc(hc::req::Ping{}, 1);
  EXPECT_EQ(s, R"({"jsonrpc":"2.0","id":1,"verb":"ping"})");
  EXPECT_EQ(s.size(), 38u);
  // The largest 64-bit id, 2^64 - 1, must keep all its digits. Going through a signed integer
  // would turn it into -1, and going through a double would round it to 2^64.
  EXPECT_EQ(enc(hc::req::Ping{}, 18446744073709551615ull),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"verb":"ping"})");
}

// JSON text has to be valid UTF-8, so a path with other bytes must make the whole encoding fail,
// rather than be replaced or dropped along the way.
TEST(HelperEncode, InvalidUtf8PathFailsAtAnyDepth) {
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so this path is invalid wherever it is
  // placed.
  const std::string bad = "/home/\xff\xfe";
  // The bad path sits in a plain member, in an optional one, and as the second element of a list
  // inside a nested record, after a good one. The last two rows use other kinds of invalid bytes:
  // 0xC3 announces a second byte that is not there, and ED A0 80 would be U+D800, half of a
  // surrogate pair, which UTF-8 does not allow.
  const std::vector<hc::Request> cases = {
      hc::req::FsReadDir{1, bad, "x"},
      hc::req::ProvisionUser{"n", 1, bad},
      hc::req::JailProvision{1, hc::Path(bad)},
      hc::req::ResticRun{{"r", hc::ResticAction::Backup, {"/ok", bad}, {}, {}, {}, {}, {}}},
      hc::req::SwapHomeDir{"/ok", "/home/\xc3"},  // truncated sequence
      hc::req::FsReadConfigFile{"/etc/\xed\xa0\x80"},  // encoded surrogate
  };
  for (const auto& r : cases) {
    auto out = hc::encode_request(hc::RpcRequest{1, r});
    // Asserted rather than expected, because the next line reads the error, which exists only when
    // encoding failed.
    ASSERT_FALSE(out.has_value()) << hc::render(r);
    EXPECT_EQ(out.error(), "path contains invalid UTF-8 characters");
  }
  // The relative names inside a home are strings, not paths.
  auto s = hc::encode_request(hc::RpcRequest{1, hc::req::FsReadDir{1, "/ok", "\xff"}});
  // The same kind of bad byte in a string member gives the string wording, so the member's
  // declared type picks the message and not its role in the request.
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "string contains invalid UTF-8 characters");
}

// Names, numbers and the verb-to-kind mapping are checked together because the loops below walk
// the enums by number. They rely on the enumerators running from 0 up to the count without gaps.
TEST(HelperNames, VerbsAndKindsInDeclarationOrder) {
  EXPECT_EQ(hc::verb_wire_name(hc::Verb::Ping), "ping");
  EXPECT_EQ(hc::verb_wire_name(hc::Verb::ApplySystemdResourceLimits), "apply_systemd_resource_limits");
  EXPECT_EQ(hc::verb_wire_name(hc::Verb::PackageInstallFromAllowlist), "package_install_from_allowlist");
  EXPECT_EQ(hc::verb_wire_name(hc::Verb::SystemReboot), "system_reboot");
  // Fixed positions catch an enumerator inserted, removed or moved ahead of these. Verbs and kinds
  // do not share numbers: SystemReboot is verb 78 while SystemRebooting is kind 76, so one must
  // not be cast to the other and answering_kind has to be used.
  EXPECT_EQ(static_cast<int>(hc::Verb::FsReadConfigFile), 69);
  EXPECT_EQ(static_cast<int>(hc::Verb::SystemReboot), 78);
  EXPECT_EQ(static_cast<int>(hc::ResponseKind::SystemRebooting), 76);
  EXPECT_EQ(static_cast<int>(hc::ResponseKind::ConfigFileRead), 67);
  EXPECT_EQ(hc::kind_wire_name(hc::ResponseKind::MariadbDbDumped), "mariadb_db_dumped");
  EXPECT_EQ(hc::kind_wire_name(hc::ResponseKind::PhpFpmPoolWritten), "php_fpm_pool_written");
  // The mapping is many to one: dropping and deleting a database user are separate verbs answered
  // by one kind. A reply's kind therefore does not tell by itself which verb was sent.
  EXPECT_EQ(hc::answering_kind(hc::Verb::FirewallCloseScopedPort), hc::ResponseKind::FirewallPortClosed);
  EXPECT_EQ(hc::answering_kind(hc::Verb::MariadbDropUser), hc::ResponseKind::MariadbUserDeleted);
  EXPECT_EQ(hc::answering_kind(hc::Verb::MariadbDeleteUser), hc::ResponseKind::MariadbUserDeleted);
  EXPECT_EQ(hc::answering_kind(hc::Verb::ReadUserQuota), hc::ResponseKind::UserQuotaUsage);
  // Every kind answers at least one verb.
  std::vector<int> answered(hc::kind_count);
  // Counts, for each kind, the verbs that it answers. The kind's number is the index, so it has to
  // stay below kind_count.
  for (std::size_t v = 0; v < hc::verb_count; ++v) ++answered[static_cast<std::size_t>(hc::answering_kind(static_cast<hc::Verb>(v)))];
  // A count of 0 would mean a kind that no verb leads to, for example one that was added without
  // its entry in the mapping.
  for (std::size_t k = 0; k < hc::kind_count; ++k) EXPECT_GE(answered[k], 1) << hc::kind_name(static_cast<hc::ResponseKind>(k));
  // Writing a verb's name and parsing it back must give the same verb, which also proves that no
  // two verbs share a wire name.
  for (std::size_t v = 0; v < hc::verb_count; ++v) {
    EXPECT_EQ(hc::parse_verb(hc::verb_wire_name(static_cast<hc::Verb>(v))), static_cast<hc::Verb>(v));
  }
}

// ---------------------------------------------------------------------------------------------
// The reply reader.

hc::Response ok(std::string_view line) {
  // Decodes a line that must hold a result and returns the response inside it. A line that fails
  // to decode and a line that decodes to an error object both count as failures here.
  auto r = hc::decode_response(line);
  EXPECT_TRUE(r.has_value()) << line << " -> " << (r ? "" : r.error());
  if (!r || !r->is_result()) {
    ADD_FAILURE() << "not a result: " << line;
    // The Pong is only there to return something. A caller that checks for Pong would then pass
    // its own check, so it is the failure added above that makes the test fail.
    return hc::resp::Pong{};
  }
  return std::get<hc::Response>(r->outcome);
}

// The counterpart of ok: the line must be refused, and its error text is returned. If it decodes
// after all, the result is an empty string, which matches none of the expected texts.
std::string err(std::string_view line) {
  auto r = hc::decode_response(line);
  EXPECT_FALSE(r.has_value()) << line;
  return r ? std::string() : r.error();
}

// The text given when the envelope is sound but neither its result nor its error can be decoded.
// The position is left off because it depends on the line; the callers append it or compare only
// this part.
const std::string no_variant = "data did not match any variant of untagged enum RpcOutcome";

// The decoder takes whatever id the line carries and returns it. Matching it to the request that
// was sent is not done here, as the ids 5 and 99 both show.
TEST(HelperDecode, PongWithAnyIdAndMemberOrder) {
  auto r = hc::decode_response(R"({"jsonrpc":"2.0","id":5,"result":{"result_kind":"pong"}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, 5u);
  EXPECT_TRUE(std::get<hc::Response>(r->outcome).is<hc::resp::Pong>());
  EXPECT_EQ(hc::decode_response(R"({"jsonrpc":"2.0","id":99,"result":{"result_kind":"pong"}})")->id, 99u);
  auto reordered = hc::decode_response(R"({"id":5,"result":{"result_kind":"pong"},"jsonrpc":"2.0"})");
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(reordered->id, 5u);
  // Spaces, tabs, a carriage return and a line feed around the object are accepted, and the id may
  // be as large as 2^64 - 1.
  EXPECT_TRUE(ok(" \t{\"jsonrpc\":\"2.0\",\"id\":18446744073709551615,\"result\":{\"result_kind\":\"pong\"}} \r\n").is<hc::resp::Pong>());
}

// One refused line and its full error text. The text is a std::string so that rows can be built by
// adding a position to no_variant.
struct DecodeError {
  const char* line;
  std::string text;
};

// The error texts are compared whole, position included, so a change in when the reader notices a
// fault shows up as well as a change in wording.
TEST(HelperDecode, EnvelopeErrorsCarryTheirTextAndPosition) {
  // Columns count the bytes read so far in the line. In {"jsonrpc":"1.0" the bad value ends at
  // byte 16, hence column 16, while an unexpected array is reported before its bracket is
  // consumed: column 22 for an id of [1], column 0 for a whole line that is an array. A missing
  // jsonrpc is reported ahead of a missing id, and both ahead of an outcome that matches no form.
  // An id of 2^64 is too big for an integer, so it is named as a floating point number.
  const std::vector<DecodeError> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"jsonrpc":"1.0","id":5,"result":{"result_kind":"pong"}})", R"(expected "2.0", got "1.0" at line 1 column 16)"},
      {R"({"jsonrpc":"a\"b","id":5})", R"(expected "2.0", got "a\"b" at line 1 column 17)"},
      {R"({"jsonrpc":2.0,"id":5,"result":{"result_kind":"pong"}})", R"(invalid type: floating point `2.0`, expected the literal string "2.0" at line 1 column 14)"},
      {R"({"jsonrpc":null,"id":5})", R"(invalid type: null, expected the literal string "2.0" at line 1 column 15)"},
      {R"({"result":{"result_kind":"pong"}})", "missing field `jsonrpc` at line 1 column 33"},
      {R"({})", "missing field `jsonrpc` at line 1 column 2"},
      {R"({"jsonrpc":"2.0","result":{"result_kind":"pong"}})", "missing field `id` at line 1 column 49"},
      {R"({"jsonrpc":"2.0","id":-1,"result":{"result_kind":"pong"}})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"jsonrpc":"2.0","id":"5","result":{"result_kind":"pong"}})", R"(invalid type: string "5", expected u64 at line 1 column 25)"},
      {R"({"jsonrpc":"2.0","id":1.5,"result":{"result_kind":"pong"}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
      {R"({"jsonrpc":"2.0","id":1e3,"result":{"result_kind":"pong"}})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 25"},
      {R"({"jsonrpc":"2.0","id":null})", "invalid type: null, expected u64 at line 1 column 26"},
      {R"({"jsonrpc":"2.0","id":true})", "invalid type: boolean `true`, expected u64 at line 1 column 26"},
      {R"({"jsonrpc":"2.0","id":[1]})", "invalid type: sequence, expected u64 at line 1 column 22"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 42"},
      {R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":1})", "duplicate field `jsonrpc` at line 1 column 26"},
      {R"({"jsonrpc":"2.0","id":1,"id":1})", "duplicate field `id` at line 1 column 28"},
      {R"({"jsonrpc":"2.0","id":1})", no_variant + " at line 1 column 24"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"nope"}})", no_variant + " at line 1 column 56"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"x"}})", no_variant + " at line 1 column 48"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"x"}})", no_variant + " at line 1 column 59"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"pong"}} {"a":1})", "trailing characters at line 1 column 58"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"pong"}}x)", "trailing characters at line 1 column 57"},
      {R"([1,2])", "invalid type: sequence, expected struct RpcResponse at line 1 column 0"},
      {R"("hello")", R"(invalid type: string "hello", expected struct RpcResponse at line 1 column 7)"},
      {R"(5)", "invalid type: integer `5`, expected struct RpcResponse at line 1 column 1"},
      {R"(x)", "expected value at line 1 column 1"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"pong"})", "EOF while parsing an object at line 1 column 55"},
      {R"({"jsonrpc":"2.0","id":1,)", "EOF while parsing a value at line 1 column 24"},
      {R"({"jsonrpc":"2.0","id":1,})", "trailing comma at line 1 column 25"},
      {R"({"jsonrpc":"2.0" "id":1})", "expected `,` or `}` at line 1 column 18"},
      {R"({"jsonrpc" "2.0"})", "expected `:` at line 1 column 12"},
      {R"({jsonrpc:"2.0"})", "key must be a string at line 1 column 2"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"a":[1,]}})", "trailing comma at line 1 column 42"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"a":tru}})", "expected ident at line 1 column 42"},
      // A result that opens with its tag is decoded as it is read; what follows a field that
      // does not fit is still read for its syntax.
      {R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"pong","a":[1,]}})", "trailing comma at line 1 column 63"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"user_provisioned","uid":"x","a":tru}})", "expected ident at line 1 column 85"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"user_provisioned","uid":1,"a":tru}})", "expected ident at line 1 column 83"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"user_provisioned","uid":1}x)", "expected `,` or `}` at line 1 column 76"},
      {R"({"jsonrpc":"2.0","id":01})", "invalid number at line 1 column 24"},
      {R"({"jsonrpc":"2.0","id":1,"x":"a)", "EOF while parsing a string at line 1 column 30"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 31"},
      {R"({"jsonrpc":"2.0","id":1,"x":"\q"})", "invalid escape at line 1 column 31"},
      {R"({"jsonrpc":"2.0","id":1,"x":1e999})", "number out of range at line 1 column 33"},
      {"{\"jsonrpc\":\"2.0\",\n\"id\":-1}", "invalid value: integer `-1`, expected u64 at line 2 column 7"},
  };
  // The input line serves as the failure label, since rows differ by little else.
  for (const auto& c : cases) {
    EXPECT_EQ(err(c.line), c.text) << c.line;
  }
}

// The limit counts every open object and array, the envelope included. Both sides of the limit are
// tested, since a count that is off by one would pass either test alone.
TEST(HelperDecode, NestingLimitIs128Levels) {
  auto nested = [](int depth) {  // the envelope is level 1
    // The envelope takes one level, so depth - 1 brackets reach the wanted depth: 127 for 128
    // levels. They sit in an unknown member, which shows that skipped values are counted too.
    std::string inner(static_cast<std::size_t>(depth - 1), '[');
    inner += std::string(static_cast<std::size_t>(depth - 1), ']');
    return R"({"jsonrpc":"2.0","id":1,"x":)" + inner + R"(,"result":{"result_kind":"pong"}})";
  };
  EXPECT_TRUE(ok(nested(128)).is<hc::resp::Pong>());
  // The text before the first bracket is 28 bytes long. The 128th bracket opens level 129 and is
  // byte 156, which is where the reader stops, without looking at what follows.
  EXPECT_EQ(err(nested(129)), "recursion limit exceeded at line 1 column 156");
  // The same limit within a result that opens with its tag, beside the fields of its kind.
  auto in_result = [](int depth) {  // the result is level 2
    // Envelope and result object take two levels here, so depth - 2 brackets are needed.
    std::string inner(static_cast<std::size_t>(depth - 2), '[');
    inner += std::string(static_cast<std::size_t>(depth - 2), ']');
    return R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"user_provisioned","x":)" + inner + R"(,"uid":7}})";
  };
  // The uid stands after the deep member, so reading it proves that the skipped value was consumed
  // exactly to its end.
  EXPECT_EQ(ok(in_result(128)).get_if<hc::resp::UserProvisioned>()->uid, 7u);
  // Here 71 bytes come before the first bracket, and the 127th bracket opens level 129 at byte 71
  // + 127 = 198.
  EXPECT_EQ(err(in_result(129)), "recursion limit exceeded at line 1 column 198");
}

// The order of the forms is a rule of the decoder and not of the line: in the first case the error
// member comes first and the result still wins.
TEST(HelperDecode, OutcomeFormsAreTriedResultFirst) {
  // A valid result beside an error object: the result.
  EXPECT_TRUE(ok(R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m"},"result":{"result_kind":"pong"}})")
                  .is<hc::resp::Pong>());
  // An undecodable result beside a valid error: the error.
  auto r = hc::decode_response(R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"Pong"},"error":{"code":-32000,"message":"x","data":null}})");
  ASSERT_TRUE(r.has_value());
  // The result's tag is "Pong", which is no wire name, so that form fails quietly and the error
  // form gets its turn. The failed result leaves no trace in the reply.
  ASSERT_FALSE(r->is_result());
  const auto& e = std::get<hc::RpcError>(r->outcome);
  EXPECT_EQ(e.code, -32000);
  EXPECT_EQ(e.message, "x");
  // A data member that is null reads the same as no data at all, so a caller cannot tell the two
  // apart.
  EXPECT_FALSE(e.data.has_value());
  // Two results: the result form fails; no error form either.
  EXPECT_EQ(err(R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"pong"},"result":{"result_kind":"pong"}})"),
            no_variant + " at line 1 column 88");
}

// Tests the shape of the error object alone. Since a misfit ends in the general "did not match"
// text, these cases check only whether an error comes out and what is in it.
TEST(HelperDecode, ErrorObjectForms) {
  // Wraps a body as the error member of a line and returns the error, or nothing when the line is
  // refused or turns out to be a result.
  auto error_of = [](std::string_view body) -> std::optional<hc::RpcError> {
    auto r = hc::decode_response(R"({"jsonrpc":"2.0","id":1,"error":)" + std::string(body) + "}");
    if (!r || r->is_result()) return std::nullopt;
    return std::get<hc::RpcError>(r->outcome);
  };
  // Members are found by name in any order, and the unknown one is skipped. The code is the
  // smallest 32-bit signed value.
  auto e = error_of(R"({"data":{"a":[1,2]},"message":"boom","code":-2147483648,"extra":true})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, -2147483648);
  EXPECT_EQ(e->message, "boom");
  ASSERT_TRUE(e->data);
  // The data member is kept as a parsed JSON value, so a caller can walk into it.
  EXPECT_EQ(e->data->at("a").as_array().size(), 2u);
  // An array is also taken as an error, its elements read by position: code, message, data.
  EXPECT_TRUE(error_of(R"([7,"m",null])"));
  // The largest 32-bit signed code passes, and so does an empty message; data may be left out of
  // the object form. One more, 2147483648, is refused below.
  EXPECT_TRUE(error_of(R"({"code":2147483647,"message":""})"));
  EXPECT_FALSE(error_of(R"({"code":2147483648,"message":"m"})"));
  // A repeated member is refused even when both copies hold the same value.
  EXPECT_FALSE(error_of(R"({"code":1,"message":"m","code":1})"));
  EXPECT_FALSE(error_of(R"({"code":1})"));
  EXPECT_FALSE(error_of(R"({"code":1,"message":5})"));
  // In the array form nothing may be left out: two elements are refused although the object form
  // does without data.
  EXPECT_FALSE(error_of(R"([7,"m"])"));
  EXPECT_FALSE(error_of(R"("boom")"));
}

// Puts a result object into a sound envelope with id 1, so that a refusal in the tests using it
// comes from the result.
std::string result_line(std::string_view result) {
  return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(result) + "}";
}

// Answers only whether the line is accepted. As these lines carry no error member, accepted means
// that the result itself decoded.
bool decodes(std::string_view result) { return hc::decode_response(result_line(result)).has_value(); }

TEST(HelperDecode, ResultKindTag) {
  // Members the kind does not know are skipped whatever their value, so a reply may carry
  // additions without being refused.
  EXPECT_TRUE(ok(result_line(R"({"result_kind":"pong","x":[1,{"y":null}],"z":"w"})")).is<hc::resp::Pong>());
  // The tag may come after other members, in which case the kind is not yet known when they are
  // read.
  EXPECT_TRUE(ok(result_line(R"({"a":1,"result_kind":"system_rebooting"})")).is<hc::resp::SystemRebooting>());
  // The tag must match a wire name exactly: another case, a trailing space or a longer word all
  // fail. It must also be a string, be there once, and stand in an object; an array or a bare
  // string is no result.
  for (const char* bad : {R"({"result_kind":"Pong"})", R"({"result_kind":"pong "})", R"({"result_kind":"pingpong"})",
                          R"({"result_kind":"pong","result_kind":"pong"})", R"({"x":1})", R"({"result_kind":1})",
                          R"(["pong"])", R"("pong")", "null"}) {
    EXPECT_FALSE(decodes(bad)) << bad;
    // The position at the end differs with the length of each line, so only the fixed part of the
    // text is compared.
    EXPECT_EQ(err(result_line(bad)).substr(0, no_variant.size()), no_variant) << bad;
  }
}

// Checks the limits of the numeric members and the strictness about types, with a value just
// inside and just outside where a limit matters.
TEST(HelperDecode, FieldTypesAndRanges) {
  struct Case {
    const char* result;
    bool decodes;
  };
  // A uid fits up to 4294967295, which is 2^32 - 1, and 2^32 is refused. Exit codes are signed
  // 32-bit, expiry times signed 64-bit, and sizes and counts unsigned 64-bit. Nothing is
  // converted: 1.0, "1" and null are no integers, 1 is no boolean, and a base64 string is no byte
  // array. Byte elements run from 0 to 255. A required member that is absent or repeated refuses
  // the result, while the optional warnings may be absent or null but not repeated.
  const std::vector<Case> cases = {
      {R"({"result_kind":"user_provisioned","uid":4294967295})", true},
      {R"({"result_kind":"user_provisioned","uid":4294967296})", false},
      {R"({"result_kind":"user_provisioned","uid":-1})", false},
      {R"({"result_kind":"user_provisioned","uid":1.0})", false},
      {R"({"result_kind":"user_provisioned","uid":"1"})", false},
      {R"({"result_kind":"user_provisioned","uid":null})", false},
      {R"({"result_kind":"user_provisioned"})", false},
      {R"({"result_kind":"user_provisioned","uid":1,"uid":1})", false},
      {R"({"result_kind":"user_provisioned","uid":1,"other":{"x":1}})", true},
      {R"({"result_kind":"restic_ran","stdout":"","stderr":"","exit_code":-1})", true},
      {R"({"result_kind":"subprocess_result","stdout":"","stderr":"","exit_code":-1})", true},
      {R"({"result_kind":"app_build_result","stdout_tail":"","stderr_tail":"","exit_code":-2147483649})", false},
      {R"({"result_kind":"acme_issued","cert_path":"/c","key_path":"/k","expires_at_unix_secs":-9223372036854775808})", true},
      {R"({"result_kind":"acme_issued","cert_path":"/c","key_path":"/k","expires_at_unix_secs":9223372036854775807})", true},
      {R"({"result_kind":"acme_issued","cert_path":"/c","key_path":"/k","expires_at_unix_secs":9223372036854775808})", false},
      {R"({"result_kind":"fs_extracted","entries":0})", true},
      {R"({"result_kind":"fs_extracted","entries":18446744073709551615})", true},
      {R"({"result_kind":"fs_file_written","bytes_written":-1})", false},
      {R"({"result_kind":"fs_file_read","bytes":[],"size":0})", true},
      {R"({"result_kind":"fs_file_read","bytes":[0,255],"size":2})", true},
      {R"({"result_kind":"fs_file_read","bytes":[256],"size":1})", false},
      {R"({"result_kind":"fs_file_read","bytes":[-1],"size":1})", false},
      {R"({"result_kind":"fs_file_read","bytes":"aGk=","size":2})", false},
      {R"({"result_kind":"fs_file_read","bytes":2,"size":2})", false},
      {R"({"result_kind":"config_file_read","contents":[]})", true},
      {R"({"result_kind":"config_file_read","contents":[1.5]})", false},
      {R"({"result_kind":"fs_compressed","bytes":1024})", true},
      {R"({"result_kind":"fs_compressed","bytes":[1]})", false},
      {R"({"result_kind":"access_log_lines","lines":["a"]})", false},
      {R"({"result_kind":"access_log_lines","lines":[],"truncated":false})", true},
      {R"({"result_kind":"access_log_lines","lines":[1],"truncated":false})", false},
      {R"({"result_kind":"fs_search_results","matches":[],"truncated":true})", true},
      {R"({"result_kind":"app_controlled","active":1})", false},
      {R"({"result_kind":"log_tail","lines":null})", false},
      // An optional member: absent (a helper that knows it not), null, or of its type.
      {R"({"result_kind":"nginx_reloaded"})", true},
      {R"({"result_kind":"nginx_reloaded","warnings":null})", true},
      {R"({"result_kind":"nginx_reloaded","warnings":["site a is left out"]})", true},
      {R"({"result_kind":"nginx_reloaded","warnings":"site a is left out"})", false},
      {R"({"result_kind":"nginx_reloaded","warnings":[1]})", false},
      {R"({"result_kind":"nginx_reloaded","warnings":[],"warnings":[]})", false},
  };
  // Accept or refuse is all that is compared; the values that come out are checked in
  // FieldValuesAreKept and PayloadRecords.
  for (const auto& c : cases) EXPECT_EQ(decodes(c.result), c.decodes) << c.result;
}

// Covers the records nested inside a result, which follow looser rules about shape than the result
// object itself.
TEST(HelperDecode, PayloadRecords) {
  struct Case {
    const char* result;
    bool decodes;
  };
  // Used further down, where this object form and an array form are mixed in one listing.
  const std::string entry = R"({"name":"a","kind":"file","size":1,"mode":420,"mtime_unix":-1})";
  // A record may be an object or an array of its members in order. The array must have exactly the
  // right length: an entry has five members, so four or six elements are refused, and [[]] is a
  // listing whose only member is an empty list. An enum may be its name or an object with that
  // name as its one key and null or {} as the value; no key, two keys or a number as the value are
  // refused. Unknown members in the object form are skipped, repeated known ones are not accepted.
  const std::vector<Case> cases = {
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[]}})", true},
      {R"({"result_kind":"fs_dir_listed","listing":[[]]})", true},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[{"name":"a","kind":"socket","size":1,"mode":1,"mtime_unix":1}]}})", false},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[{"name":"a","kind":"File","size":1,"mode":1,"mtime_unix":1}]}})", false},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[{"name":"a","kind":0,"size":1,"mode":1,"mtime_unix":1}]}})", false},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[{"name":"a","kind":"dir","size":1,"mode":4294967296,"mtime_unix":1}]}})", false},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[{"name":"a","kind":"dir","size":1.0,"mode":1,"mtime_unix":1}]}})", false},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[{"name":"a","kind":"dir","size":1,"mode":1,"mtime_unix":1,"owner":"root"}]}})", true},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[{"name":"a","kind":"dir","size":1,"mode":1}]}})", false},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[["a","symlink",1,1,1]]}})", true},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[["a","symlink",1,1]]}})", false},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[["a","symlink",1,1,1,1]]}})", false},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[{"name":"a","kind":{"other":null},"size":1,"mode":1,"mtime_unix":1}]}})", true},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[{"name":"a","kind":{"other":{}},"size":1,"mode":1,"mtime_unix":1}]}})", true},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[{"name":"a","kind":{"other":1},"size":1,"mode":1,"mtime_unix":1}]}})", false},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[{"name":"a","kind":{"other":null,"dir":null},"size":1,"mode":1,"mtime_unix":1}]}})", false},
      {R"({"result_kind":"fs_dir_listed","listing":{"entries":[{"name":"a","kind":{},"size":1,"mode":1,"mtime_unix":1}]}})", false},
      {R"({"result_kind":"service_status_report","report":{"nginx":"up","php_fpm":"down","mariadb":"unknown"}})", false},
      {R"({"result_kind":"service_status_report","report":{"nginx":"up","php_fpm":"down","mariadb":2,"powerdns":"up"}})", false},
      {R"({"result_kind":"service_status_report","report":{"nginx":{"up":null},"php_fpm":"down","mariadb":"up","powerdns":"up"}})", true},
      {R"({"result_kind":"service_status_report","report":["up","up","up","up"]})", true},
      {R"({"result_kind":"user_quota_usage","usage":{"inode_limit":4,"inode_used":3,"disk_limit_bytes":2,"disk_used_bytes":1}})", true},
      {R"({"result_kind":"user_quota_usage","usage":{"inode_limit":4,"inode_used":3,"disk_limit_bytes":2,"disk_used_bytes":1,"inode_used":3}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodes(c.result), c.decodes) << c.result;

  auto q = ok(result_line(R"({"result_kind":"user_quota_usage","usage":{"inode_limit":4,"inode_used":3,"disk_limit_bytes":2,"disk_used_bytes":1}})"));
  ASSERT_TRUE(q.is<hc::resp::UserQuotaUsage>());
  // The line lists the members in reverse order, so getting 1, 2, 3, 4 in declaration order proves
  // that they are matched by name and not by position.
  EXPECT_EQ(q.get_if<hc::resp::UserQuotaUsage>()->usage, (hc::UserQuotaUsage{1, 2, 3, 4}));
  auto s = ok(result_line(R"({"result_kind":"service_status_report","report":{"nginx":{"up":null},"php_fpm":"down","mariadb":"up","powerdns":"unknown"}})"));
  // Up is written once as an object and once as a plain name, and both give the same state.
  EXPECT_EQ(s.get_if<hc::resp::ServiceStatusReport>()->report,
            (hc::ServiceStatusReport{hc::ServiceState::Up, hc::ServiceState::Down, hc::ServiceState::Up, hc::ServiceState::Unknown}));
  // An object entry is followed by an array entry in the same list, so the form is chosen anew for
  // each element.
  auto l = ok(result_line(R"({"result_kind":"fs_dir_listed","listing":{"entries":[)" + entry + R"(,["b","dir",0,493,0]]}})"));
  const auto& entries = l.get_if<hc::resp::FsDirListed>()->listing.entries;
  ASSERT_EQ(entries.size(), 2u);
  // The modification time is signed, so the -1 has to survive, and the mode is the decimal 420,
  // octal 0644.
  EXPECT_EQ(entries[0], (hc::FsEntry{"a", hc::FsEntryKind::File, 1, 420, -1}));
  EXPECT_EQ(entries[1], (hc::FsEntry{"b", hc::FsEntryKind::Dir, 0, 493, 0}));
}

// Acceptance alone would not notice values that were cut, swapped or left escaped, so the decoded
// contents are compared here.
TEST(HelperDecode, FieldValuesAreKept) {
  // The tag is third, after the exit code and the output. Both are seen before the kind is known
  // and must still end up in their members.
  auto r = ok(result_line(R"({"exit_code":3,"stdout":"o\u00e9\n","result_kind":"restic_ran","stderr":"e"})"));
  const auto* k = r.get_if<hc::resp::ResticRan>();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->stdout, "o\xC3\xA9\n");
  EXPECT_EQ(k->stderr, "e");
  EXPECT_EQ(k->exit_code, 3);
  auto f = ok(result_line(R"({"result_kind":"fs_file_read","bytes":[104,105],"size":2})"));
  EXPECT_EQ(f.get_if<hc::resp::FsFileRead>()->bytes.value, hc::to_bytes("hi"));
  auto warned = ok(result_line(R"({"warnings":["a","b"],"result_kind":"nginx_reloaded"})"));
  EXPECT_EQ(warned.get_if<hc::resp::NginxReloaded>()->warnings, (std::vector<std::string>{"a", "b"}));
  // Absent warnings stay an empty optional, which is different from an empty list of warnings.
  EXPECT_FALSE(ok(result_line(R"({"result_kind":"nginx_reloaded"})")).get_if<hc::resp::NginxReloaded>()->warnings);
  auto surrogate = ok(result_line(R"({"result_kind":"log_tail","lines":["\ud83d\ude00"]})"));
  // The two escapes D83D and DE00 form one pair for U+1F600. They must come out as the single
  // four-byte sequence F0 9F 98 80 and not as two separate three-byte ones.
  EXPECT_EQ(surrogate.get_if<hc::resp::LogTail>()->lines.at(0), "\xF0\x9F\x98\x80");
}

// ---------------------------------------------------------------------------------------------
// Renderings.

TEST(HelperRender, ResponseRenderings) {
  // A response and the one-line text it must render to.
  struct Case {
    hc::Response response;
    std::string text;
  };
  const std::vector<Case> cases = {
      {hc::resp::Pong{}, "Pong"},
      {hc::resp::UserProvisioned{1001}, "UserProvisioned { uid: 1001 }"},
      {hc::resp::AppLogLines{}, "AppLogLines { lines: [] }"},
      {hc::resp::AccessLogLines{{"a", "b"}, true}, R"(AccessLogLines { lines: ["a", "b"], truncated: true })"},
      {hc::resp::ResticRan{"out", "line\n\"q\"\t\\", -1}, R"(ResticRan { stdout: "out", stderr: "line\n\"q\"\t\\", exit_code: -1 })"},
      {hc::resp::AcmeIssued{"/c.pem", "/k.pem", -5}, R"(AcmeIssued { cert_path: "/c.pem", key_path: "/k.pem", expires_at_unix_secs: -5 })"},
      {hc::resp::FsDirListed{{}}, "FsDirListed { listing: FsDirListing { entries: [] } }"},
      {hc::resp::FsDirListed{{{{"a\"b", hc::FsEntryKind::Symlink, 3, 511, -1}, {"c", hc::FsEntryKind::Dir, 0, 0, 0}}}},
       R"(FsDirListed { listing: FsDirListing { entries: [FsEntry { name: "a\"b", kind: Symlink, size: 3, mode: 511, mtime_unix: -1 }, FsEntry { name: "c", kind: Dir, size: 0, mode: 0, mtime_unix: 0 }] } })"},
      {hc::resp::UserQuotaUsage{{1, 2, 3, 4}},
       "UserQuotaUsage { usage: UserQuotaUsage { disk_used_bytes: 1, disk_limit_bytes: 2, inode_used: 3, inode_limit: 4 } }"},
      {hc::resp::ServiceStatusReport{{hc::ServiceState::Up, hc::ServiceState::Down, hc::ServiceState::Unknown, hc::ServiceState::Up}},
       "ServiceStatusReport { report: ServiceStatusReport { nginx: Up, php_fpm: Down, mariadb: Unknown, powerdns: Up } }"},
      {hc::resp::FsSearchResults{{}, false}, "FsSearchResults { matches: [], truncated: false }"},
      {hc::resp::AppStatusReport{true, "running", 0}, R"(AppStatusReport { active: true, sub_state: "running", exec_main_status: 0 })"},
      {hc::resp::LogTail{{std::string("nul\0bel\x07 del\x7f nel\xC2\x85 ls\xE2\x80\xA8 \xC3\xA9", 28)}},
       R"(LogTail { lines: ["nul\0bel\u{7} del\u{7f} nel\u{85} ls\u{2028} é"] })"},
      // File contents never appear in a rendering.
      {hc::resp::FsFileRead{hc::to_bytes("secret"), 6}, "FsFileRead { bytes: <redacted>, size: 6 }"},
      {hc::resp::ConfigFileRead{hc::to_bytes("password=x")}, "ConfigFileRead { contents: <redacted> }"},
      {hc::resp::NginxReloaded{}, "NginxReloaded"},
      {hc::resp::NginxReloaded{std::vector<std::string>{"site a"}}, R"(NginxReloaded { warnings: ["site a"] })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.fmt(), c.text);
    // The text must stay on one line whatever the helper sent. The ResticRan row has a real line
    // feed in its stderr, which has to show as a backslash and an n.
    EXPECT_EQ(c.response.fmt().find('\n'), std::string::npos);
  }
  EXPECT_EQ(hc::render(hc::FsEntry{"x", hc::FsEntryKind::Other, 1, 2, 3}),
            R"(FsEntry { name: "x", kind: Other, size: 1, mode: 2, mtime_unix: 3 })");
  EXPECT_EQ(hc::render(hc::FsDirListing{}), "FsDirListing { entries: [] }");
  // The request appears by name alone, without its members, while the response is rendered as it
  // would be on its own.
  EXPECT_EQ(hc::unexpected_response(hc::Request(hc::req::WriteNginxVhost{}), hc::resp::NginxReloaded{}),
            "unexpected response to WriteNginxVhost: NginxReloaded");
}

// Puts one marker word into every member that may hold a secret or file contents, then searches
// the rendered text for it.
TEST(HelperRender, RequestRenderingsHideSecretsAndContents) {
  // The marker also sits inside a longer value, as in the repository address and the environment
  // line. Hiding must therefore cover the whole value and not depend on the marker standing alone.
  // Any request with a new secret member belongs in this list.
  const std::vector<hc::Request> with_secrets = {
      hc::req::MariadbCreateUser{"u", "%", "*SECRETHASH"},
      hc::req::MariadbSetPassword{"u", "%", "*SECRETHASH"},
      hc::req::WpRunInstall{"/h", "d", "https://x", "t", "admin", "a@x", "SECRETHASH", 1},
      hc::req::PmaSignonKeyWrite{"SECRETHASH"},
      hc::req::MailcowApiTokenWrite{"SECRETHASH"},
      hc::req::WriteCert{"s", hc::to_bytes("cert"), hc::to_bytes("SECRETHASH")},
      hc::req::WpWriteConfig{"/h", "c", hc::to_bytes("SECRETHASH"), 1},
      hc::req::WriteAppEnv{"s", 1, hc::to_bytes("K=SECRETHASH")},
      hc::req::ResticRun{{"rest:https://u:SECRETHASH@h/", hc::ResticAction::Backup, {}, {}, {}, {}, {}, {}}},
      hc::req::FsWriteFile{1, "/h", "f", hc::to_bytes("SECRETHASH"), 0600},
  };
  for (const auto& r : with_secrets) {
    const auto text = hc::render(r);
    EXPECT_EQ(text.find("SECRETHASH"), std::string::npos) << text;
    // std::to_string takes the character as an int, so this looks for "83", the first byte of the
    // marker if it were printed as numbers. New rows must keep 83 out of their other numbers, or
    // this check fails for no reason.
    EXPECT_EQ(text.find(std::to_string('S')), std::string::npos) << text;  // no byte lists either
  }
  EXPECT_EQ(hc::render(hc::req::MariadbCreateUser{"u", "%", "*X"}),
            R"(MariadbCreateUser { username: "u", host: "%", password_hash: <redacted> })");
  // A config buffer is summed up by its length, "server {}" being 9 bytes, whereas the password
  // hash above does not even show that.
  EXPECT_EQ(hc::render(hc::req::WriteNginxVhost{"s1", hc::to_bytes("server {}")}),
            R"(WriteNginxVhost { site_id: "s1", rendered_config_bytes: <9 bytes> })");
  EXPECT_EQ(hc::render(hc::req::Ping{}), "Ping");
  // An absent optional is shown as null in a request, as it is on the wire.
  EXPECT_EQ(hc::render(hc::req::FirewallIpBlock{"1.2.3.4", std::nullopt}),
            R"(FirewallIpBlock { target: "1.2.3.4", reason: null })");
}

}  // namespace

// The file routes hand listings to API clients with hv::json: kinds as their wire names.
#include "helper_client/json.hpp"

namespace {

// This output goes through the general JSON library and not through the line codec above, so kinds
// and modes are pinned once more: 0755 is 493 and 0777 is 511.
TEST(HelperJson, ListingsAsApiJson) {
  const hc::FsDirListing listing{{{"a", hc::FsEntryKind::Dir, 1, 0755, -1}, {"b", hc::FsEntryKind::Symlink, 0, 0777, 0}}};
  const std::string text = hv::json::to_string(listing);
  EXPECT_EQ(text, R"({"entries":[{"name":"a","kind":"dir","size":1,"mode":493,"mtime_unix":-1},)"
                  R"({"name":"b","kind":"symlink","size":0,"mode":511,"mtime_unix":0}]})");
  // Reading the text back must give an equal listing, which ties the reader and the writer to the
  // same names.
  auto back = hv::json::from_str<hc::FsDirListing>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, listing);
  // Names are matched with their case here too. Column 6 is the closing quote of "File", the last
  // byte read.
  auto bad = hv::json::from_str<hc::FsEntryKind>(R"("File")");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "unknown variant `File`, expected one of `file`, `dir`, `symlink`, `other` at line 1 column 6");
  // The privilege enum is written by its wire name as well, with underscores, and not as a number.
  EXPECT_EQ(hv::json::to_string(std::vector<hc::MariadbPrivilege>{hc::MariadbPrivilege::CreateTmpTables}),
            R"(["create_tmp_tables"])");
}

}  // namespace

// ---- one-pass decoding of a reply's large member ----

namespace member_stream {

// What a sink was handed: byte runs joined, strings one by one. Refuses past `limit` pieces.
class Collect final : public hc::ReplySink {
 public:
  // By default the limit is the largest size_t, so the sink takes everything it is given.
  Collect(std::string member, Form form, std::size_t limit = SIZE_MAX)
      : ReplySink(std::move(member), form), limit_(limit) {}
  // Returning false tells the reader to stop. The limit is tested before anything is stored, so
  // with a limit of 1 the first piece is kept and the second is refused without being recorded.
  bool take(std::string_view piece) override {
    if (pieces.size() >= limit_) return false;
    pieces.emplace_back(piece);
    joined.append(piece);
    return true;
  }
  // The pieces as they arrived. For a string list each one is a whole string; for a byte string
  // the cuts depend on how the line was fed, so those tests look at joined instead.
  std::vector<std::string> pieces;
  std::string joined;

 private:
  std::size_t limit_;
};

// What one streamed read came to: whether it went through, the error or the word "refused" if not,
// and the line left for the strict decoder if so.
struct Outcome {
  bool ok = false;
  std::string error;
  std::string kept;
};

// Feeds `line` in pieces of `step` bytes.
Outcome stream(hc::ReplySink& sink, std::string_view line, std::size_t step) {
  // A new reader for every call, since it carries its place in the line from one piece to the
  // next.
  hc::detail::MemberStream s(sink);
  // The last piece may be shorter than the step; substr cuts it at the end of the line.
  for (std::size_t i = 0; i < line.size(); i += step) {
    // A failed feed ends the read at once. The reader tells a sink that refused from a malformed
    // line, and the two must be kept apart, since only the latter has an error text to compare.
    if (!s.feed(line.substr(i, step))) return {false, s.refused() ? "refused" : s.error(), {}};
  }
  // Every piece may be fine and the line still incomplete, such as one that ends inside an array.
  // That is noticed only here, so finish has to be called before kept is used.
  if (!s.finish()) return {false, s.error(), {}};
  return {true, {}, s.kept()};
}

// A step of 1 puts a cut inside every number, escape and multi-byte character. 64 gives the reader
// longer stretches at a time, and 1 << 20 is longer than any line in these tests, so the line
// arrives in one piece.
constexpr std::size_t steps[] = {1, 2, 3, 5, 64, 1 << 20};

// Byte strings are read with and without byte shuffles, as the machine allows.
struct BothDecoders : ::testing::TestWithParam<bool> {
  // The switch is global to the process, so it is set before each test and put back to false
  // afterwards; otherwise the tests that follow would run with the decoder that this one chose.
  void SetUp() override { hc::detail::decode_blocks_without_shuffles(GetParam()); }
  void TearDown() override { hc::detail::decode_blocks_without_shuffles(false); }
};
// Each test of the suite runs twice, with the parameter true meaning that shuffles are turned off.
// The names make clear in the test output which decoder failed.
INSTANTIATE_TEST_SUITE_P(HelperMemberStream, BothDecoders, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithoutShuffles" : "AsTheMachineCan"; });

TEST_P(BothDecoders, ByteStringsAreDecodedStraightIntoTheSink) {
  // The expected bytes carry the s suffix because they begin with a NUL, which would make a plain
  // literal look empty. Spaces around numbers are accepted and do not reach the sink, and [ ] is
  // kept as []. A member is diverted only if its decoded place and name fit: neither x.bytes nor
  // the key b"ytes nor the bytes inside an error's data is touched, and these stay in the kept
  // line unchanged.
  const struct {
    const char* name;
    std::string line;
    std::string bytes;  // what the sink gets
    std::string kept;   // what the strict decoder gets
  } cases[] = {
      {"bytes then size",
       R"({"jsonrpc":"2.0","id":3,"result":{"result_kind":"fs_file_read","bytes":[0,1, 255 ,10,32],"size":5}})",
       "\x00\x01\xff\x0a\x20"s, R"({"jsonrpc":"2.0","id":3,"result":{"result_kind":"fs_file_read","bytes":[],"size":5}})"},
      {"empty, kind last", R"({"result":{"size":0,"bytes":[ ],"result_kind":"fs_file_read"},"id":3,"jsonrpc":"2.0"})", "",
       R"({"result":{"size":0,"bytes":[],"result_kind":"fs_file_read"},"id":3,"jsonrpc":"2.0"})"},
      // Only the member of the result object: not one nested deeper, not an error's.
      {"nested member kept",
       R"({"jsonrpc":"2.0","id":3,"result":{"result_kind":"fs_file_read","x":{"bytes":[9]},"b\"ytes":[8],"bytes":[7],"size":1}})",
       "\x07", R"({"jsonrpc":"2.0","id":3,"result":{"result_kind":"fs_file_read","x":{"bytes":[9]},"b\"ytes":[8],"bytes":[],"size":1}})"},
      {"error object kept", R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"m","data":{"bytes":[1,2]}}})", "",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"m","data":{"bytes":[1,2]}}})"},
  };
  for (const auto& c : cases) {
    // The outcome may not depend on where the line is cut, so every step must give the same bytes
    // and the same kept line. The sink is new each time because it accumulates.
    for (const std::size_t step : steps) {
      Collect sink("bytes", hc::ReplySink::Form::byte_string);
      const auto out = stream(sink, c.line, step);
      ASSERT_TRUE(out.ok) << c.name << " step " << step << ": " << out.error;
      EXPECT_EQ(sink.joined, c.bytes) << c.name << " step " << step;
      EXPECT_EQ(out.kept, c.kept) << c.name << " step " << step;
    }
  }
  // The kept line is an ordinary reply whose member is empty.
  Collect sink("bytes", hc::ReplySink::Form::byte_string);
  const auto out = stream(sink, cases[0].line, 4);
  // Shows the two stages working together: the stream takes the large member out, and the strict
  // decoder reads the rest.
  auto reply = hc::decode_response(out.kept);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto* read = std::get<hc::Response>(reply->outcome).get_if<hc::resp::FsFileRead>();
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->bytes.expose().empty());
  // The size still says 5 although the array is now empty. The decoder does not compare the two,
  // so whoever uses the sink has to do that.
  EXPECT_EQ(read->size, 5u);
}

// What the helper writes, read back whole: every byte value, and lines with every character a
// JSON string escapes, whatever the pieces the line arrives in.
TEST_P(BothDecoders, WhatTheHelperWritesIsReadBackWhole) {
  // Multiplying by 7 and keeping the low eight bits visits all 256 values once per round, as 7 is
  // odd, but out of order: 0, 7, 14 and so on up to 252, then 3. Numbers of one, two and three
  // digits thus follow each other closely, and the round shifts the pattern.
  hc::Bytes bytes;
  for (int round = 0; round < 3; ++round)
    for (unsigned b = 0; b < 256; ++b) bytes.push_back(static_cast<std::uint8_t>((b * 7 + round) & 0xff));
  // Runs of the shortest and of the longest elements: the most and the fewest to a block.
  bytes.insert(bytes.end(), 200, 0);
  // With its comma a 255 takes four characters and a 0 or 9 takes two, so a stretch of 64
  // characters holds 16 of the former and 32 of the latter.
  bytes.insert(bytes.end(), 200, 255);
  bytes.insert(bytes.end(), 200, 9);
  // The reply is given a copy of the bytes, because the originals are needed below for comparison.
  const std::string file_line = dev_helper::encode_result(9, hc::Response(hc::resp::FsFileRead{hc::Bytes(bytes), bytes.size()}));
  // An empty string must arrive as a piece of its own and not vanish. The others hold a quote, a
  // backslash, a slash, control characters with and without a short escape, and a two-byte
  // character.
  std::vector<std::string> lines = {"plain", "", "quote \" back\\slash /", "\t\n\r\b\f \x01\x1f", "caf\xc3\xa9"};
  const std::string log_line = dev_helper::encode_result(9, hc::Response(hc::resp::AccessLogLines{lines, false}));
  for (const std::size_t step : steps) {
    Collect file("bytes", hc::ReplySink::Form::byte_string);
    const auto read = stream(file, file_line, step);
    ASSERT_TRUE(read.ok) << "step " << step << ": " << read.error;
    // Only the joined bytes are compared, since how many pieces they come in changes with the
    // step.
    EXPECT_EQ(file.joined, std::string(bytes.begin(), bytes.end())) << "step " << step;
    Collect log("lines", hc::ReplySink::Form::string_list);
    const auto logged = stream(log, log_line, step);
    ASSERT_TRUE(logged.ok) << "step " << step << ": " << logged.error;
    // Compares the list itself, so two strings run together or one split in two would fail even
    // though the joined text were equal.
    EXPECT_EQ(log.pieces, lines) << "step " << step;
  }
}

// Small steps cut through the middle of an escape and between the two halves of a surrogate pair,
// so the reader has to carry an unfinished character over to the next piece.
TEST(HelperMemberStream, StringListsAreDecodedOneStringAtATime) {
  // In the raw literal the backslashes reach the reader as written. The same letter é comes both
  // as an escape and as plain bytes, and the last string goes back to ordinary text after several
  // escapes.
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"access_log_lines","lines":["GET /a \"q\"","\u00e9\ud83d\ude00 é","",)"
      R"("tab\there\\","x\"y\\z\/\n\u00e9 \"after\""],"truncated":true}})";
  for (const std::size_t step : steps) {
    Collect sink("lines", hc::ReplySink::Form::string_list);
    const auto out = stream(sink, line, step);
    ASSERT_TRUE(out.ok) << "step " << step << ": " << out.error;
    EXPECT_EQ(sink.pieces, (std::vector<std::string>{"GET /a \"q\"", "\u00e9\U0001F600 \u00e9", "", "tab\there\\",
                                                     "x\"y\\z/\n\u00e9 \"after\""}))
        << "step " << step;
    // The strings are gone from the kept line but the empty list remains, as the strict decoder
    // requires the member. What follows it, truncated, is kept as it was.
    EXPECT_EQ(out.kept, R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"access_log_lines","lines":[],"truncated":true}})");
  }
}

// Faults inside the diverted member have to be found by the stream itself: the kept line shows an
// empty array there, so the strict decoder could not notice them.
TEST_P(BothDecoders, MalformedMembersAndRefusalsStopTheRead) {
  // This text is 71 bytes long, so the opening bracket of the array is column 72 and its first
  // element starts at column 73. The expected columns below are counted from that.
  const auto head = R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"fs_file_read","bytes":)"s;
  const auto lines = R"({"jsonrpc":"2.0","id":1,"result":{"result_kind":"access_log_lines","lines":)"s;
  // The column is that of the byte that makes the input wrong. In [1,256] the 6 at column 77
  // pushes the value over 255; in [01] it is the 1 after the zero, at column 74. For 1000 in the
  // longer list it is the fourth digit, at column 87. The string faults ask only for some column,
  // so their exact place is not fixed.
  const struct {
    const char* name;
    hc::ReplySink::Form form;
    std::string line;
    std::string error;
  } cases[] = {
      {"byte over 255", hc::ReplySink::Form::byte_string, head + "[1,256]}}", "column 77"},
      {"leading zero", hc::ReplySink::Form::byte_string, head + "[01]}}", "column 74"},
      {"negative", hc::ReplySink::Form::byte_string, head + "[-1]}}", "column 73"},
      {"trailing comma", hc::ReplySink::Form::byte_string, head + "[1,]}}", "column 75"},
      {"missing comma", hc::ReplySink::Form::byte_string, head + "[1 2]}}", "column 75"},
      {"string in bytes", hc::ReplySink::Form::byte_string, head + "[\"a\"]}}", "column 73"},
      {"line ends inside", hc::ReplySink::Form::byte_string, head + "[1,2", "EOF while parsing a list"},
      // The same faults among many well-formed elements.
      {"long, byte over 255", hc::ReplySink::Form::byte_string, head + "[1,22,255,7,300,8,9,10,11]}}", "column 86"},
      {"long, leading zero", hc::ReplySink::Form::byte_string, head + "[1,22,255,7,08,8,9,10,11]}}", "column 85"},
      {"long, four digits", hc::ReplySink::Form::byte_string, head + "[1,22,255,7,1000,8,9,10,11]}}", "column 87"},
      {"long, negative", hc::ReplySink::Form::byte_string, head + "[1,22,255,7,-8,8,9,10,11]}}", "column 84"},
      {"long, two commas", hc::ReplySink::Form::byte_string, head + "[1,22,255,7,,8,9,10,11]}}", "column 84"},
      {"long, letter", hc::ReplySink::Form::byte_string, head + "[1,22,255,7,1a,8,9,10,11]}}", "column 85"},
      {"control byte", hc::ReplySink::Form::string_list, lines + "[\"a\x01\"]}}", "column"},
      {"bad escape", hc::ReplySink::Form::string_list, lines + "[\"\\x\"]}}", "column"},
      {"lone surrogate", hc::ReplySink::Form::string_list, lines + "[\"\\udc00\"]}}", "column"},
      {"invalid utf-8", hc::ReplySink::Form::string_list, lines + "[\"\xc3\x28\"]}}", "column"},
      {"escape, then invalid utf-8", hc::ReplySink::Form::string_list, lines + "[\"\\n\xc3\x28\"]}}", "column"},
      {"escape, then a control byte", hc::ReplySink::Form::string_list, lines + "[\"\\\"\x01\"]}}", "column"},
      {"escape of a high byte", hc::ReplySink::Form::string_list, lines + "[\"\\\xc3\xa9\"]}}", "column"},
      {"number in lines", hc::ReplySink::Form::string_list, lines + "[1]}}", "column"},
  };
  // The "long" faults again, far into a run of well-formed elements, where whole blocks of
  // them are read at once.
  std::vector<std::remove_cvref_t<decltype(cases[0])>> all(std::begin(cases), std::end(cases));
  // Builds the second set of rows from the first, so the same fault is tested near the start of
  // the array and again far into it.
  for (const auto& c : cases) {
    if (!std::string_view(c.name).starts_with("long")) continue;
    std::string run;
    // The run is 11 characters, repeated 40 times to 440. It ends in a comma, so the original
    // first element can follow it directly.
    for (int k = 0; k < 40; ++k) run += "1,22,255,7,";
    std::string line = c.line;
    // The position just past the opening bracket.
    line.insert(head.size() + 1, run);
    // Takes the number out of the expected text and moves it by the length of the run: 86 becomes
    // 526. This needs the error of a "long" row to be the word column, a space and a number. A
    // column that came out wrong here would mean that the block reader loses its place.
    const auto column = std::stoul(c.error.substr(std::string("column ").size())) + run.size();
    all.push_back({c.name, c.form, line, "column " + std::to_string(column)});
  }
  for (const auto& c : all) {
    for (const std::size_t step : steps) {
      // The sink must name the member that the line carries, or the array would be left in the
      // kept line and no fault found by the stream.
      Collect sink(c.form == hc::ReplySink::Form::byte_string ? "bytes" : "lines", c.form);
      const auto out = stream(sink, c.line, step);
      ASSERT_FALSE(out.ok) << c.name << " step " << step;
      // The expected text is looked for anywhere in the message, so the wording around the
      // position is free to change.
      EXPECT_NE(out.error.find(c.error), std::string::npos) << c.name << " step " << step << ": " << out.error;
    }
  }
  // A sink that has had enough stops the read, whichever piece it is handed.
  for (const std::size_t step : steps) {
    // With a limit of 1 the sink takes "a" and refuses "b". The line itself is well formed, so the
    // refusal is the one reason to stop, and it must be reported as such at every step, even when
    // the whole line came in one piece.
    Collect sink("lines", hc::ReplySink::Form::string_list, 1);
    EXPECT_EQ(stream(sink, lines + R"(["a","b"],"truncated":false}})", step).error, "refused") << step;
  }
}

}  // namespace member_stream

