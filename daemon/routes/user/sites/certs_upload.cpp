/*
 * Takes a certificate, private key and optional chain sent for a site, checks them, has the
 * account's host write them, and records the result. The request is first parsed into names and an
 * expiry, then the whole set is re-read, matched against the key and encoded afresh, and those new
 * texts are what the helper receives. Checks come before the helper call and the helper call
 * before the database transaction, so a refused upload changes neither host nor tables. OpenSSL
 * keeps its errors in a per-thread queue, so the parsing functions clear it around their calls to
 * keep an old error out of a new message.
 */
#include "daemon/routes/user/sites/certs_upload.hpp"

#include "common/text.hpp"
#include "daemon/audit.hpp"
#include "daemon/authz.hpp"
#include "daemon/ids.hpp"
#include "daemon/jobs/kinds/cert_renew.hpp"
#include "daemon/jobs/queue.hpp"
#include "daemon/middleware/stack.hpp"
#include "daemon/routes/audited.hpp"
#include "daemon/routes/frame.hpp"
#include "daemon/routes/host_helper.hpp"
#include "daemon/routes/rows.hpp"
#include "daemon/routes/user/extract.hpp"
#include "daemon/routes/user/scopes.hpp"
#include "daemon/times.hpp"
#include "helper_client/client.hpp"
#include "helper_client/protocol.hpp"
#include "pg/pool.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <utility>

namespace halvenord::routes::user::sites::certs_upload {

// cert_pem may carry further certificates after the leaf. A chain_pem that is absent or only
// whitespace counts as no chain.
struct UploadCertBody {
  std::string cert_pem;
  std::string key_pem;
  std::optional<std::string> chain_pem;
};
BOOST_DESCRIBE_STRUCT(UploadCertBody, (), (cert_pem, key_pem, chain_pem))

namespace {

using boost::json::object;
using jobs::JobKind;

// The row of primary_domain_sql. Flagged domains sort first and the lowest id breaks ties, so a
// site with domains but no flagged one still yields a name; a site without domains yields no row.
struct PrimaryDomain {
  std::string domain;
};
BOOST_DESCRIBE_STRUCT(PrimaryDomain, (), (domain))

constexpr std::string_view primary_domain_sql =
    "SELECT domain FROM domains WHERE site_id = $1 ORDER BY is_primary DESC, id ASC LIMIT 1";
// issued_at is the moment of the upload, not the start of the certificate's validity; expires_at
// is the certificate's own notAfter.
constexpr std::string_view insert_sql = "INSERT INTO certificates (id, site_id, domain, issuer, provider, cert_path, key_path, issued_at, expires_at) VALUES ($1, $2, $3, 'manual', 'manual', $4, $5, NOW(), $6)";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Frees the list together with the names in it, so pointers taken from its entries must not
// outlive it.
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
// OPENSSL_free is a macro and cannot be named as a deleter directly. Buffers that OpenSSL
// allocated must go back through it, not through delete or free.
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The text of the newest OpenSSL error (and the queue cleared), or `fallback`.
std::string openssl_error(std::string_view fallback) {
  // Peeking leaves the queue as it is, which is why it is emptied explicitly before returning.
  const unsigned long code = ERR_peek_last_error();
  std::string out;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out = buf;
  } else {
    out = fallback;
  }
  ERR_clear_error();
  return out;
}

// The BIO reads the caller's bytes in place without copying them, so the text must outlive the
// returned object.
Bio memory_bio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// One PEM block read from `bio`: its label and body, nothing at the end of the text, or the
// reader's error.
struct PemBlock {
  std::string label;
  std::vector<std::uint8_t> der;
};
enum class PemRead { block, end, error };
PemRead next_pem(BIO* bio, PemBlock& out, std::string& error) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The code peeked at after a failure must come from this read: an older error left on the thread
  // could hide the end of the text or be mistaken for it.
  ERR_clear_error();
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    const unsigned long code = ERR_peek_last_error();
    // The reader reports the end of the text as a missing start line. A text with no PEM block at
    // all gives the same code, so callers must notice for themselves that nothing was read. Lines
    // outside the blocks are skipped.
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return PemRead::end;
    }
    error = openssl_error("unreadable PEM");
    return PemRead::error;
  }
  // On success the three buffers belong to the caller. They are owned before the copies below,
  // which can throw; the header is taken only to be freed.
  std::unique_ptr<char, OpenSslFree> n(name), h(header);
  std::unique_ptr<unsigned char, OpenSslFree> d(data);
  out.label = name;
  out.der.assign(data, data + len);
  return PemRead::block;
}

hv::Result<X509Ptr, std::string> parse_der_cert(const std::vector<std::uint8_t>& der) {
  // d2i_X509 advances the pointer it is given, so it gets a copy and the vector's own start is
  // untouched.
  const unsigned char* p = der.data();
  ERR_clear_error();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(openssl_error("not a certificate"));
  return cert;
}

// The ASN.1 string types whose bytes can be read directly as UTF-8. Others, such as BMPString with
// two bytes per character, would need converting first.
bool is_text_string(int type) {
  return type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING || type == V_ASN1_NUMERICSTRING ||
         type == V_ASN1_IA5STRING;
}

// Copies by the stored length, not up to a NUL, so a name with a NUL inside is kept whole and does
// not compare equal to its shorter beginning.
std::string asn1_text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), std::size_t(ASN1_STRING_length(s)));
}

// The first common name in the subject decides. If it has another string type or is not valid
// UTF-8 the result is empty, even when a later common name would be readable.
std::optional<std::string> common_name_of(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  const int entries = X509_NAME_entry_count(subject);
  for (int i = 0; i < entries; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    if (!is_text_string(ASN1_STRING_type(value))) return std::nullopt;
    std::string text = asn1_text(value);
    if (!hv::text::is_valid_utf8(text)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

// The DNS names of the one subject-alternative-name extension; none when there are several or
// it does not parse.
std::vector<std::string> dns_names_of(X509* cert) {
  std::vector<std::string> out;
  // The search starts after the index passed in, so -1 begins at the first extension and passing i
  // moves on to the next match. `at` ends as the last match, which is the only one when found is
  // 1.
  int found = 0, at = -1;
  for (int i = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1); i >= 0;
       i = X509_get_ext_by_NID(cert, NID_subject_alt_name, i)) {
    ++found;
    at = i;
  }
  if (found != 1) return out;
  ERR_clear_error();
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509_get_ext(cert, at))));
  ERR_clear_error();
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    // Other kinds of entry, such as IP addresses and e-mail addresses, are left out, so they can
    // never cover a domain.
    if (name->type == GEN_DNS) out.push_back(asn1_text(name->d.dNSName));
  }
  return out;
}

// tm_year counts from 1900, so 130 means 2030. The broken-down time is in UTC, hence timegm;
// mktime would shift the expiry by the server's time zone.
hv::Result<hv::TimePoint, std::string> not_after_of(X509* cert) {
  std::tm tm{};
  ERR_clear_error();
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::unexpected(openssl_error("unreadable time"));
  const int year = tm.tm_year + 1900;
  if (year < -9999 || year > 9999) return std::unexpected(fmt::format("year {} out of range", year));
  const std::time_t t = timegm(&tm);
  return hv::TimePoint(std::chrono::seconds(t));
}

// A name in double quotes with `"` and `\` escaped.
std::string in_quotes(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string not_covered(std::string_view domain, const UploadedCertInfo& info) {
  const std::string cn = info.common_name ? "Some(" + in_quotes(*info.common_name) + ")" : "None";
  std::string sans = "[";
  for (std::size_t i = 0; i < info.sans.size(); ++i) sans += std::string(i ? ", " : "") + in_quotes(info.sans[i]);
  sans += "]";
  return fmt::format("cert does not cover the site's primary domain {} (CN={}, SANs={})", domain, cn, sans);
}

// The certificates of a PEM text, every block of which must be a CERTIFICATE that parses;
// `what` prefixes the reasons ("not a valid certificate chain: ").
hv::Result<std::vector<X509Ptr>, std::string> read_certificates(std::string_view text, std::string_view what) {
  // A text without any block gives an empty vector, not an error, so each caller has to refuse
  // that case with its own message.
  auto bio = memory_bio(text);
  if (!bio) return std::unexpected(std::string(what) + "out of memory");
  std::vector<X509Ptr> certs;
  for (;;) {
    PemBlock block;
    std::string error;
    const PemRead read = next_pem(bio.get(), block, error);
    if (read == PemRead::end) break;
    if (read == PemRead::error) return std::unexpected(std::string(what) + error);
    // A key or other block among the certificates refuses the whole text, with a reason such as
    // "not a valid certificate chain: a PRIVATE KEY block".
    if (block.label != "CERTIFICATE") return std::unexpected(fmt::format("{}a {} block", what, block.label));
    auto cert = parse_der_cert(block.der);
    if (!cert) return std::unexpected(std::string(what) + cert.error());
    certs.push_back(std::move(*cert));
  }
  return certs;
}

// The one private key of `pem`, an unencrypted PKCS#8 block: a text holding any other private
// key beside it would leave the host's web server to pick one.
hv::Result<Pkey, std::string> read_key(std::string_view pem) {
  auto der = parse_key_pem(pem);
  if (!der) return std::unexpected(std::move(der).error());
  const unsigned char* p = der->data();
  ERR_clear_error();
  Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size())));
  // Decoding may try several formats and leave errors behind even when it succeeds. The message
  // below is fixed, so the queue is simply dropped.
  ERR_clear_error();
  // Decoding moves p past the bytes it used; anything short of the end means extra data after the
  // key, which is refused.
  if (!key || p != der->data() + der->size()) return std::unexpected("could not parse PEM (must be PKCS#8 format)");
  return key;
}

// The PEM text of certificates and of a key as PKCS#8, encoded afresh from the parsed objects.
hv::Result<std::string, std::string> pem_of(const std::vector<X509*>& certs, EVP_PKEY* key) {
  // Certificates are written in the order given, then the key if there is one. check_pair calls
  // this once for the certificates and once for the key, so the two never share a text.
  Bio out(BIO_new(BIO_s_mem()));
  if (!out) return std::unexpected("out of memory");
  ERR_clear_error();
  for (X509* cert : certs) {
    if (PEM_write_bio_X509(out.get(), cert) != 1) return std::unexpected(openssl_error("encode"));
  }
  // The null cipher writes the key unencrypted, as a PRIVATE KEY block.
  if (key && PEM_write_bio_PKCS8PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(openssl_error("encode"));
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied out before the BIO is freed.
  const long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// What the host installs, checked whole: the leaf and every further certificate of cert_pem and
// chain_pem (each block a certificate that parses), and exactly one key, PKCS#8 and the leaf's.
// The files are written from the parsed objects, never from the texts as sent.
struct CheckedPair {
  std::string cert_pem;  // the leaf, the rest of cert_pem, then the chain
  std::string key_pem;   // PKCS#8
};
// field names the member of the request body at fault; upload passes both strings to
// field_problem.
struct PairRefusal {
  std::string field, message;
};
hv::Result<CheckedPair, PairRefusal> check_pair(const UploadCertBody& body) {
  auto certs = read_certificates(body.cert_pem, "not a valid X.509 certificate: ");
  if (!certs) return std::unexpected(PairRefusal{"cert_pem", std::move(certs).error()});
  if (certs->empty()) return std::unexpected(PairRefusal{"cert_pem", "not a valid PEM: no PEM block found"});
  std::vector<X509Ptr> chain;
  // A blank chain is ignored, but one with any content must hold at least one certificate, so
  // stray text is reported and not silently dropped.
  if (body.chain_pem && !hv::text::trim(*body.chain_pem).empty()) {
    auto read = read_certificates(*body.chain_pem, "not a valid certificate chain: ");
    if (!read) return std::unexpected(PairRefusal{"chain_pem", std::move(read).error()});
    if (read->empty())
      return std::unexpected(PairRefusal{"chain_pem", "not a valid certificate chain: no certificate found"});
    chain = std::move(*read);
  }
  auto key = read_key(body.key_pem);
  if (!key) return std::unexpected(PairRefusal{"key_pem", std::move(key).error()});
  // Only the first certificate of cert_pem is compared with the key, so the leaf has to come first
  // there. A mismatch also queues an OpenSSL error, cleared on the next line.
  const bool same = X509_check_private_key(certs->front().get(), key->get()) == 1;
  ERR_clear_error();
  if (!same) return std::unexpected(PairRefusal{"key_pem", "private key does not match the certificate"});

  // Borrowed pointers: certs and chain keep ownership and must stay alive until the encoding is
  // done. A cert_pem of leaf and A with a chain of B is written as leaf, A, B, since a TLS server
  // sends its own certificate first.
  std::vector<X509*> all;
  for (const auto& c : *certs) all.push_back(c.get());
  for (const auto& c : chain) all.push_back(c.get());
  auto cert_text = pem_of(all, nullptr);
  if (!cert_text) return std::unexpected(PairRefusal{"cert_pem", "not a valid X.509 certificate: " + cert_text.error()});
  auto key_text = pem_of({}, key->get());
  if (!key_text) return std::unexpected(PairRefusal{"key_pem", "could not parse PEM (must be PKCS#8 format)"});
  return CheckedPair{std::move(*cert_text), std::move(*key_text)};
}

http::Response field_problem(std::string field, std::string message) {
  return problem(ApiError::input_validation(std::move(field), std::move(message)));
}

std::int64_t unix_seconds(hv::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// ---- POST /sites/{id}/certs/upload ----

asio::awaitable<http::Response> upload(const AppState& state, http::Request req) {
  auto call = co_await frame<UploadCertBody>(req, state, scopes::route_of(req, "id"));
  if (!call) co_return std::move(call).error();
  auto site = co_await owned_site(state, call->caller, call->id);
  if (!site) co_return std::move(site).error();
  // Refers into call, which lives in the coroutine's frame, so it stays valid across every
  // co_await below.
  const UploadCertBody& body = call->body;

  // Describes the first block of cert_pem, the same one check_pair takes as the leaf, so the names
  // and expiry checked and stored are those of the certificate installed.
  auto info = parse_cert_pem(body.cert_pem);
  if (!info) co_return field_problem("cert_pem", std::move(info).error());
  // A certificate expiring at this very instant is refused too.
  if (info->not_after <= state.clock->now())
    co_return field_problem("cert_pem", "certificate has already expired at " + times::offset_text(info->not_after));
  auto pair = check_pair(body);
  if (!pair) co_return field_problem(std::move(pair.error().field), std::move(pair.error().message));

  auto row = co_await query_opt<PrimaryDomain>(state, primary_domain_sql, site->id);
  if (!row) co_return std::move(row).error();
  std::optional<std::string> primary;
  // The outer result tells whether the query worked, the inner one whether the site has a domain.
  // Without a domain the coverage check is skipped.
  if (*row) primary = std::move((*row)->domain);
  if (primary && !cert_covers_domain(*info, *primary)) co_return field_problem("cert_pem", not_covered(*primary, *info));

  // The pair on the site's host, in the files every writer of the site's certificate uses.
  auto helper = co_await account_helper(state, site->account_id);
  if (!helper) co_return problem(std::move(helper).error());
  const std::string site_text = ids::to_string(site->id);
  hc::Request write = hc::req::WriteCert{site_text, hc::to_bytes(pair->cert_pem),
                                          hc::to_bytes(pair->key_pem)};
  // The files are written before the transaction opens, so a failure here records no certificate
  // and queues no job.
  auto written = co_await call_expect<hc::resp::CertWritten>(*helper, std::move(write), "helper write_cert: {}",
                                                             "unexpected helper response: {}");
  if (!written) co_return problem(std::move(written).error());

  const Uuid cert_id = random_uuid();
  // Shared by the job and the audit entry, so the two can be matched later.
  const Uuid correlation = random_uuid();
  // Falls back from the site's domain to the certificate's common name, then to the site's slug,
  // so the row always has a value here.
  const std::string domain = primary ? *primary : info->common_name ? *info->common_name : site->slug;
  const SiteId site_id{site->id};
  auto conn = co_await state.db->acquire();
  if (!conn) co_return db_problem(conn.error());
  auto tx = co_await conn->transaction();
  if (!tx) co_return db_problem(tx.error());
  // The paths come from cert_renew's functions, not from the helper's reply, so these must keep
  // naming the files the helper writes.
  if (auto inserted = co_await tx->execute(insert_sql, cert_id, site->id, domain,
                                           jobs::kinds::cert_renew::cert_path(site_id),
                                           jobs::kinds::cert_renew::key_path(site_id), info->not_after);
      !inserted)
    co_return db_problem("insert certificate row: ", inserted.error());
  object payload;
  payload["site_id"] = site_text;
  // Enqueued on the same transaction as the row, so neither is committed without the other.
  auto job =
      co_await jobs::queue::enqueue(*tx, JobKind::nginx_vhost_update, boost::json::value(std::move(payload)), correlation);
  if (!job) co_return problem(ApiError::internal("enqueue nginx vhost update: " + job.error().to_string()));
  boost::json::array sans;
  for (const auto& s : info->sans) sans.emplace_back(s);
  object details;
  details["common_name"] = info->common_name ? boost::json::value(*info->common_name) : boost::json::value(nullptr);
  details["expires_at"] = unix_seconds(info->not_after);
  details["sans"] = std::move(sans);
  details["site_id"] = site_text;
  // The commit happens here, after the row and the job; every earlier return leaves the
  // transaction uncommitted.
  auto done = co_await commit_audited(*tx, state,
                                      audit_entry(call->caller.user_id, "cert.uploaded_requested", "site", site->id,
                                                  std::move(details), correlation));
  if (!done) co_return problem(std::move(done).error());

  object out;
  out["cert_id"] = ids::to_string(cert_id);
  out["expires_at"] = unix_seconds(info->not_after);
  out["job_id"] = ids::to_string(*job);
  // 202 because the vhost update is only queued at this point; job_id lets the client refer to it.
  co_return json(202, out);
}

}  // namespace

// Reads only the first block and does not look at its label or at what follows; check_pair does
// that. The prefix of the error tells which stage failed: the PEM, the certificate or its expiry.
hv::Result<UploadedCertInfo, std::string> parse_cert_pem(std::string_view pem) {
  auto bio = memory_bio(pem);
  if (!bio) return std::unexpected("not a valid PEM: out of memory");
  PemBlock block;
  std::string error;
  switch (next_pem(bio.get(), block, error)) {
    case PemRead::block: break;
    case PemRead::end: return std::unexpected("not a valid PEM: no PEM block found");
    case PemRead::error: return std::unexpected("not a valid PEM: " + error);
  }
  auto cert = parse_der_cert(block.der);
  if (!cert) return std::unexpected("not a valid X.509 certificate: " + cert.error());
  auto not_after = not_after_of(cert->get());
  if (!not_after) return std::unexpected("invalid not_after: " + not_after.error());
  UploadedCertInfo info;
  info.sans = dns_names_of(cert->get());
  info.common_name = common_name_of(cert->get());
  info.not_after = *not_after;
  return info;
}

// Reads to the end even after finding a key, because every private key of any format has to be
// counted. Blocks of other kinds are passed over. The bytes returned are not yet decoded as a key;
// read_key does that.
hv::Result<std::vector<std::uint8_t>, std::string> parse_key_pem(std::string_view pem) {
  auto bio = memory_bio(pem);
  if (!bio) return std::unexpected("could not parse PEM (must be PKCS#8 format)");
  std::optional<std::vector<std::uint8_t>> first;
  int keys = 0;
  for (;;) {
    PemBlock block;
    std::string error;
    const PemRead read = next_pem(bio.get(), block, error);
    if (read == PemRead::end) break;
    if (read == PemRead::error) return std::unexpected("could not parse PEM (must be PKCS#8 format)");
    // "PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY", ...
    if (block.label.ends_with("PRIVATE KEY")) ++keys;
    if (block.label == "PRIVATE KEY" && !first) first = std::move(block.der);
  }
  // Checked before the count, so two RSA PRIVATE KEY blocks report a missing PKCS#8 key, while a
  // PRIVATE KEY beside an EC PRIVATE KEY reports more than one.
  if (!first) return std::unexpected("no PKCS#8 private key found in PEM");
  if (keys > 1) return std::unexpected("more than one private key found in PEM");
  return std::move(*first);
}

bool cert_covers_domain(const UploadedCertInfo& info, std::string_view domain_in) {
  const std::string domain = hv::text::ascii_lower(domain_in);
  // The common name counts only as an exact match ignoring ASCII case; a wildcard there is not
  // expanded.
  if (info.common_name && hv::text::ascii_lower(*info.common_name) == domain) return true;
  const auto dot = domain.find('.');
  // What follows the first label: "example.com" for "shop.example.com", nothing for a name without
  // a dot. It points into the local domain string.
  const std::optional<std::string_view> rest =
      dot == std::string::npos ? std::nullopt : std::optional<std::string_view>(std::string_view(domain).substr(dot + 1));
  for (const auto& san : info.sans) {
    const std::string name = hv::text::ascii_lower(san);
    if (name == domain) return true;
    // A wildcard stands for exactly one label. "*.example.com" covers "shop.example.com", but not
    // "example.com", whose rest is "com", nor "a.shop.example.com", whose rest is
    // "shop.example.com". The rest must itself contain a dot, so "*.com" does not cover
    // "example.com".
    if (name.size() >= 2 && name.starts_with("*.") && rest && std::string_view(name).substr(2) == *rest &&
        rest->find('.') != std::string_view::npos)
      return true;
  }
  return false;
}

http::Router routes(AppState state) {
  http::Router r;
  // The name in braces must stay "id", as upload looks the site up under that name.
  r.post("/sites/{id}/certs/upload", bind(state, &upload), middleware::json_body);
  return r;
}

}  // namespace halvenord::routes::user::sites::certs_upload
