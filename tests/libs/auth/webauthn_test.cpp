#include "auth/encoding.hpp"
#include "auth/webauthn/messages.hpp"
#include "auth/webauthn/passkey.hpp"
#include "auth/webauthn/relying_party.hpp"
#include "soft_authenticator.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

namespace wa = auth::webauthn;
using hv::test::AttestationFormat;
using hv::test::Bytes;
using hv::test::Ceremony;
using hv::test::SoftAuthenticator;
using Kind = wa::CeremonyError::Kind;

constexpr const char* kRpId = "panel.example.com";
constexpr const char* kOrigin = "https://panel.example.com";
const Bytes kUserHandle = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

wa::RelyingParty make_rp() {
  auto rp = wa::RelyingParty::create(kRpId, kOrigin, "Halvenore");
  if (!rp) throw std::runtime_error(rp.error().to_string());
  return std::move(*rp);
}

// ---- relying party construction ------------------------------------------------

struct RpCase {
  const char* name;
  const char* rp_id;
  const char* origin;
  const char* rp_name;
  const char* error_prefix;  // nullptr: accepted
};

void PrintTo(const RpCase& c, std::ostream* os) { *os << c.name; }

class RelyingPartyCreate : public ::testing::TestWithParam<RpCase> {};

TEST_P(RelyingPartyCreate, ChecksIdAgainstOrigin) {
  const auto& c = GetParam();
  auto rp = wa::RelyingParty::create(c.rp_id, c.origin, c.rp_name);
  if (!c.error_prefix) {
    ASSERT_TRUE(rp) << rp.error().to_string();
    EXPECT_EQ(rp->id(), c.rp_id);
  } else {
    ASSERT_FALSE(rp);
    EXPECT_TRUE(rp.error().to_string().starts_with(c.error_prefix)) << rp.error().to_string();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelyingPartyCreate,
    ::testing::Values(RpCase{"host_itself", "panel.example.com", "https://panel.example.com", "Halvenore", nullptr},
                      RpCase{"registrable_suffix", "example.com", "https://panel.example.com", "Halvenore", nullptr},
                      RpCase{"origin_with_port", "panel.example.com", "https://panel.example.com:8443", "Halvenore", nullptr},
                      RpCase{"id_with_port", "panel.example.com:8443", "https://panel.example.com:8443", "Halvenore",
                             "internal: webauthn builder: "},
                      RpCase{"id_with_path", "panel.example.com/x", "https://panel.example.com/x", "Halvenore",
                             "internal: webauthn builder: "},
                      RpCase{"other_domain", "other.com", "https://panel.example.com", "Halvenore",
                             "internal: webauthn builder: "},
                      RpCase{"suffix_not_at_label", "ample.com", "https://panel.example.com", "Halvenore",
                             "internal: webauthn builder: "},
                      RpCase{"ip_origin", "127.0.0.1", "https://127.0.0.1", "Halvenore", "internal: webauthn builder: "},
                      RpCase{"not_a_url", "panel.example.com", "https://", "Halvenore", "internal: webauthn builder: "},
                      RpCase{"empty_name", "panel.example.com", "https://panel.example.com", "", "internal: webauthn build: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Origin, IsNormalised) {
  EXPECT_EQ(wa::normalise_origin("HTTPS://Panel.Example.COM"), "https://panel.example.com");
  EXPECT_EQ(wa::normalise_origin("https://panel.example.com:443"), "https://panel.example.com");
  EXPECT_EQ(wa::normalise_origin("https://panel.example.com:8443/"), "https://panel.example.com:8443");
  EXPECT_EQ(wa::normalise_origin("https://panel.example.com/path"), std::nullopt);
  EXPECT_EQ(wa::normalise_origin("https://user@panel.example.com"), std::nullopt);
  EXPECT_EQ(wa::normalise_origin("ftp://panel.example.com"), std::nullopt);
}

// ---- creation options ------------------------------------------------------------

TEST(RegistrationOptions, CarryTheFixedMembers) {
  const auto rp = make_rp();
  auto start = rp.start_passkey_registration(kUserHandle, "alice@example.com", "alice@example.com", {});
  ASSERT_TRUE(start);
  const auto& pk = start->options.at("publicKey").as_object();
  EXPECT_EQ(pk.at("rp"), (boost::json::object{{"name", "Halvenore"}, {"id", kRpId}}));
  EXPECT_EQ(pk.at("user").at("id"), boost::json::value(auth::base64url_encode(kUserHandle)));
  EXPECT_EQ(pk.at("user").at("name"), "alice@example.com");
  EXPECT_EQ(pk.at("user").at("displayName"), "alice@example.com");
  EXPECT_EQ(pk.at("challenge"), boost::json::value(auth::base64url_encode(start->state.challenge)));
  EXPECT_EQ(start->state.challenge.size(), 32u);
  EXPECT_EQ(boost::json::serialize(pk.at("pubKeyCredParams")),
            R"([{"type":"public-key","alg":-7},{"type":"public-key","alg":-8},{"type":"public-key","alg":-257}])");
  EXPECT_FALSE(pk.contains("excludeCredentials"));
  EXPECT_EQ(pk.at("authenticatorSelection").at("userVerification"), "required");
  EXPECT_EQ(pk.at("attestation"), "none");
  EXPECT_EQ(pk.at("timeout"), 300000);
  // A fresh challenge each time.
  auto again = rp.start_passkey_registration(kUserHandle, "a", "a", {});
  EXPECT_NE(again->state.challenge, start->state.challenge);
}

TEST(RegistrationOptions, ExcludeExistingCredentialsInOrder) {
  const auto rp = make_rp();
  const std::vector<Bytes> existing = {{1, 2, 3}, {0xfb, 0xff}};
  auto start = rp.start_passkey_registration(kUserHandle, "a", "a", existing);
  ASSERT_TRUE(start);
  EXPECT_EQ(boost::json::serialize(start->options.at("publicKey").at("excludeCredentials")),
            R"([{"type":"public-key","id":"AQID"},{"type":"public-key","id":"-_8"}])");
  EXPECT_EQ(start->state.exclude_credentials, existing);
}

// ---- registration ceremony -------------------------------------------------------

class Registration : public ::testing::Test {
 protected:
  wa::RelyingParty rp = make_rp();

  // Starts a ceremony and returns the client's view of it.
  Ceremony begin(const std::vector<Bytes>& exclude = {}) {
    auto start = rp.start_passkey_registration(kUserHandle, "alice@example.com", "alice@example.com", exclude);
    state = start->state;
    Ceremony c;
    c.origin = kOrigin;
    c.rp_id = kRpId;
    c.challenge = state.challenge;
    return c;
  }

  hv::Result<wa::Passkey, wa::CeremonyError> finish(const boost::json::value& credential) {
    auto parsed = wa::parse_registration_response(credential);
    if (!parsed) return std::unexpected(wa::CeremonyError{Kind::Malformed, parsed.error()});
    return rp.finish_passkey_registration(*parsed, state);
  }

  wa::RegistrationState state;
};

struct FormatCase {
  const char* name;
  wa::CoseAlgorithm alg;
  AttestationFormat format;
  const char* kind;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class RegistrationFormats : public Registration, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(RegistrationFormats, ProducesTheStoredPasskey) {
  const auto& fc = GetParam();
  SoftAuthenticator authn(fc.alg);
  Ceremony c = begin();
  c.format = fc.format;
  auto passkey = finish(authn.make_registration(c));
  ASSERT_TRUE(passkey) << passkey.error().to_string();
  EXPECT_EQ(passkey->cred_id, authn.credential_id());
  EXPECT_EQ(passkey->public_key.alg, fc.alg);
  EXPECT_EQ(passkey->counter, 0u);
  EXPECT_TRUE(passkey->user_verified);
  EXPECT_EQ(passkey->transports, (std::vector<std::string>{"usb", "internal"}));
  EXPECT_EQ(passkey->attestation.at("kind"), fc.kind);
  EXPECT_EQ(passkey->extensions.at("cred_props"), (boost::json::object{{"rk", false}}));

  // The stored record reads back to the same passkey, and the credential id text is
  // what clients see.
  const auto row = wa::passkey_row_data(*passkey, "Laptop");
  auto back = wa::passkey_from_row(boost::json::parse(boost::json::serialize(row)));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->cred_id, passkey->cred_id);
  EXPECT_EQ(back->public_key, passkey->public_key);
  EXPECT_EQ(back->attestation, passkey->attestation);
  EXPECT_EQ(boost::json::serialize(wa::passkey_to_json(*back)), boost::json::serialize(wa::passkey_to_json(*passkey)));
  EXPECT_EQ(row.at("passkey").at("cred").at("cred_id"), boost::json::value(auth::base64url_encode(authn.credential_id())));
  EXPECT_EQ(wa::passkey_name(row), "Laptop");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationFormats,
    ::testing::Values(FormatCase{"es256_none", wa::CoseAlgorithm::ES256, AttestationFormat::None, "none"},
                      FormatCase{"eddsa_none", wa::CoseAlgorithm::EdDSA, AttestationFormat::None, "none"},
                      FormatCase{"rs256_none", wa::CoseAlgorithm::RS256, AttestationFormat::None, "none"},
                      FormatCase{"es256_packed_self", wa::CoseAlgorithm::ES256, AttestationFormat::PackedSelf, "self"},
                      FormatCase{"eddsa_packed_self", wa::CoseAlgorithm::EdDSA, AttestationFormat::PackedSelf, "self"},
                      FormatCase{"rs256_packed_self", wa::CoseAlgorithm::RS256, AttestationFormat::PackedSelf, "self"},
                      FormatCase{"es256_packed_x5c", wa::CoseAlgorithm::ES256, AttestationFormat::PackedX5c, "basic"},
                      FormatCase{"rs256_packed_x5c", wa::CoseAlgorithm::RS256, AttestationFormat::PackedX5c, "basic"},
                      FormatCase{"es256_fido_u2f", wa::CoseAlgorithm::ES256, AttestationFormat::FidoU2f, "basic"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, StoredRecordHasTheDocumentedShape) {
  SoftAuthenticator authn(wa::CoseAlgorithm::RS256);
  auto passkey = finish(authn.make_registration(begin()));
  ASSERT_TRUE(passkey);
  const auto record = wa::passkey_to_json(*passkey);
  const auto& cred = record.at("cred").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : cred) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cred_id", "cred", "counter", "transports", "user_verified", "backup_eligible",
                                            "backup_state", "registration_policy", "extensions", "attestation",
                                            "attestation_format"}));
  EXPECT_EQ(cred.at("cred").at("type_"), "RS256");
  EXPECT_EQ(cred.at("cred").at("key").at("RSA").at("e"), (boost::json::array{1, 0, 1}));
  EXPECT_EQ(cred.at("registration_policy"), "required");
  EXPECT_EQ(cred.at("attestation_format"), "none");
  const std::string id = cred.at("cred_id").as_string().c_str();
  EXPECT_EQ(id.find_first_of("+/="), std::string::npos);
}

struct Refusal {
  const char* name;
  std::function<void(Ceremony&)> bend;
  Kind expected;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RegistrationRefusals : public Registration, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RegistrationRefusals, NamesTheFailedCheck) {
  SoftAuthenticator authn;
  Ceremony c = begin();
  GetParam().bend(c);
  auto r = finish(authn.make_registration(c));
  ASSERT_FALSE(r) << "accepted";
  EXPECT_EQ(r.error().kind, GetParam().expected) << r.error().to_string();
  EXPECT_EQ(r.error().to_auth_error().to_string(), "2FA challenge failed: Webauthn");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationRefusals,
    ::testing::Values(
        Refusal{"wrong_origin", [](Ceremony& c) { c.origin = "https://evil.example.com"; }, Kind::Origin},
        Refusal{"origin_other_port", [](Ceremony& c) { c.origin = "https://panel.example.com:8443"; }, Kind::Origin},
        Refusal{"http_origin", [](Ceremony& c) { c.origin = "http://panel.example.com"; }, Kind::Origin},
        Refusal{"wrong_challenge", [](Ceremony& c) { c.challenge[0] ^= 1; }, Kind::Challenge},
        Refusal{"assertion_type", [](Ceremony& c) { c.type = "webauthn.get"; }, Kind::ClientDataType},
        Refusal{"other_rp_id", [](Ceremony& c) { c.rp_id = "example.com"; }, Kind::RpIdHash},
        Refusal{"user_not_present", [](Ceremony& c) { c.flags = 0x04 | 0x40; }, Kind::UserNotPresent},
        Refusal{"user_not_verified", [](Ceremony& c) { c.flags = 0x01 | 0x40; }, Kind::UserNotVerified},
        Refusal{"backed_up_not_eligible", [](Ceremony& c) { c.flags = 0x01 | 0x04 | 0x10 | 0x40; }, Kind::Flags},
        Refusal{"no_attested_data", [](Ceremony& c) { c.flags = 0x01 | 0x04; }, Kind::Malformed},
        Refusal{"packed_self_tampered_signature",
                [](Ceremony& c) {
                  c.format = AttestationFormat::PackedSelf;
                  c.tamper_signature = true;
                },
                Kind::Attestation},
        Refusal{"packed_x5c_tampered_signature",
                [](Ceremony& c) {
                  c.format = AttestationFormat::PackedX5c;
                  c.tamper_signature = true;
                },
                Kind::Attestation},
        Refusal{"fido_u2f_tampered_signature",
                [](Ceremony& c) {
                  c.format = AttestationFormat::FidoU2f;
                  c.tamper_signature = true;
                },
                Kind::Attestation},
        Refusal{"client_data_changed_after_signing",
                [](Ceremony& c) {
                  c.format = AttestationFormat::PackedSelf;
                  c.tamper_client_data_after_signing = true;
                },
                Kind::Attestation},
        Refusal{"packed_x5c_wrong_ou",
                [](Ceremony& c) {
                  c.format = AttestationFormat::PackedX5c;
                  c.cert.ou = "Something Else";
                },
                Kind::Attestation},
        Refusal{"packed_x5c_ca_certificate",
                [](Ceremony& c) {
                  c.format = AttestationFormat::PackedX5c;
                  c.cert.ca = true;
                },
                Kind::Attestation},
        Refusal{"packed_x5c_other_aaguid",
                [](Ceremony& c) {
                  c.format = AttestationFormat::PackedX5c;
                  c.cert.aaguid_extension = std::array<std::uint8_t, 16>{};
                },
                Kind::Attestation},
        Refusal{"none_with_statement", [](Ceremony& c) { c.none_with_statement = true; }, Kind::Attestation},
        Refusal{"unsupported_format", [](Ceremony& c) { c.format = AttestationFormat::Unsupported; }, Kind::Attestation},
        Refusal{"id_not_raw_id", [](Ceremony& c) { c.id_override = "AAAA"; }, Kind::CredentialType},
        Refusal{"raw_id_not_attested_id", [](Ceremony& c) { c.raw_id_override = Bytes{1, 2, 3, 4}; },
                Kind::CredentialType}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, PackedX5cWithMatchingAaguidExtensionIsAccepted) {
  SoftAuthenticator authn;
  Ceremony c = begin();
  c.format = AttestationFormat::PackedX5c;
  c.cert.aaguid_extension = authn.aaguid();
  auto r = finish(authn.make_registration(c));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->attestation_format, "packed");
  EXPECT_EQ(r->attestation.at("x5c").as_array().size(), 1u);
}

TEST_F(Registration, RefusesExcludedCredential) {
  SoftAuthenticator authn;
  Ceremony c = begin({Bytes{9, 9}, authn.credential_id()});
  auto r = finish(authn.make_registration(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::ExcludedCredential);
}

TEST_F(Registration, RefusesAlgorithmNotOffered) {
  SoftAuthenticator authn(wa::CoseAlgorithm::RS256);
  Ceremony c = begin();
  state.credential_algorithms = {wa::CoseAlgorithm::ES256, wa::CoseAlgorithm::EdDSA};
  auto r = finish(authn.make_registration(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Algorithm);
}

TEST_F(Registration, StateSurvivesItsJsonForm) {
  SoftAuthenticator authn;
  Ceremony c = begin({Bytes{7, 7, 7}});
  auto text = boost::json::serialize(wa::to_json(state));
  auto back = wa::registration_state_from_json(boost::json::parse(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->challenge, state.challenge);
  EXPECT_EQ(back->exclude_credentials, state.exclude_credentials);
  EXPECT_EQ(back->credential_algorithms, state.credential_algorithms);
  state = *back;
  EXPECT_TRUE(finish(authn.make_registration(c)));
}

TEST_F(Registration, MalformedResponsesAreRefusedByTheReader) {
  SoftAuthenticator authn;
  const auto good = authn.make_registration(begin());
  auto without = [&](const char* member) {
    auto v = good;
    v.as_object().erase(member);
    return v;
  };
  EXPECT_EQ(wa::parse_registration_response(without("rawId")).error(), "missing field `rawId`");
  EXPECT_EQ(wa::parse_registration_response(without("response")).error(), "missing field `response`");
  auto bad = good;
  bad.as_object()["rawId"] = "not base64!";
  EXPECT_FALSE(wa::parse_registration_response(bad));
  bad = good;
  bad.as_object()["response"].as_object()["attestationObject"] = auth::base64url_encode(Bytes{0xa1, 0x01});
  auto parsed = wa::parse_registration_response(bad);
  ASSERT_TRUE(parsed);
  auto r = rp.finish_passkey_registration(*parsed, state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Malformed);
}

// ---- authentication ceremony -------------------------------------------------------

class Authentication : public Registration {
 protected:
  void SetUp() override {
    authn = std::make_unique<SoftAuthenticator>(wa::CoseAlgorithm::ES256);
    Ceremony c = begin();
    auto p = finish(authn->make_registration(c));
    ASSERT_TRUE(p);
    passkeys.push_back(*p);
  }

  Ceremony begin_assertion() {
    auto start = rp.start_passkey_authentication(kUserHandle, passkeys);
    EXPECT_TRUE(start);
    auth_state = start->state;
    Ceremony c;
    c.origin = kOrigin;
    c.rp_id = kRpId;
    c.challenge = auth_state.challenge;
    return c;
  }

  hv::Result<wa::AuthenticationResult, wa::CeremonyError> assert_with(const Ceremony& c) {
    auto parsed = wa::parse_authentication_response(authn->make_assertion(c));
    if (!parsed) return std::unexpected(wa::CeremonyError{Kind::Malformed, parsed.error()});
    return rp.finish_passkey_authentication(*parsed, auth_state, passkeys);
  }

  std::unique_ptr<SoftAuthenticator> authn;
  std::vector<wa::Passkey> passkeys;
  wa::AuthenticationState auth_state;
};

TEST_F(Authentication, RequestOptionsListTheUsersCredentials) {
  auto start = rp.start_passkey_authentication(kUserHandle, passkeys);
  ASSERT_TRUE(start);
  const auto& pk = start->options.at("publicKey");
  EXPECT_EQ(pk.at("rpId"), kRpId);
  EXPECT_EQ(pk.at("allowCredentials").at(0).at("id"), boost::json::value(passkeys[0].credential_id_text()));
  EXPECT_EQ(pk.at("userVerification"), "required");
  EXPECT_FALSE(rp.start_passkey_authentication(kUserHandle, {}));
}

TEST_F(Authentication, AcceptsAndAdvancesTheCounter) {
  Ceremony c = begin_assertion();
  c.user_handle = kUserHandle;
  auto r = assert_with(c);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->counter, 1u);
  EXPECT_EQ(r->cred_id, passkeys[0].cred_id);
  EXPECT_TRUE(wa::update_passkey(passkeys[0], *r));
  EXPECT_EQ(passkeys[0].counter, 1u);
  EXPECT_FALSE(wa::update_passkey(passkeys[0], *r));  // nothing new

  c = begin_assertion();
  auto second = assert_with(c);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->counter, 2u);
}

TEST_F(Authentication, RefusesCounterRegression) {
  Ceremony c = begin_assertion();
  ASSERT_TRUE(wa::update_passkey(passkeys[0], *assert_with(c)));  // stored counter 1
  for (std::uint32_t replayed : {1u, 0u}) {
    c = begin_assertion();
    c.counter = replayed;
    auto r = assert_with(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::CounterRegression) << r.error().to_string();
  }
}

TEST_F(Authentication, ZeroCountersOnBothSidesAreAccepted) {
  Ceremony c = begin_assertion();
  c.counter = 0;
  auto r = assert_with(c);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->counter, 0u);
  c = begin_assertion();
  c.counter = 0;
  EXPECT_TRUE(assert_with(c));
}

class AuthenticationRefusals : public Authentication, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AuthenticationRefusals, NamesTheFailedCheck) {
  Ceremony c = begin_assertion();
  GetParam().bend(c);
  auto r = assert_with(c);
  ASSERT_FALSE(r) << "accepted";
  EXPECT_EQ(r.error().kind, GetParam().expected) << r.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthenticationRefusals,
    ::testing::Values(
        Refusal{"tampered_signature", [](Ceremony& c) { c.tamper_signature = true; }, Kind::Signature},
        Refusal{"client_data_changed_after_signing", [](Ceremony& c) { c.tamper_client_data_after_signing = true; },
                Kind::Signature},
        Refusal{"wrong_origin", [](Ceremony& c) { c.origin = "https://panel.example.com.evil.net"; }, Kind::Origin},
        Refusal{"wrong_challenge", [](Ceremony& c) { c.challenge.back() ^= 0x80; }, Kind::Challenge},
        Refusal{"registration_type", [](Ceremony& c) { c.type = "webauthn.create"; }, Kind::ClientDataType},
        Refusal{"other_rp_id", [](Ceremony& c) { c.rp_id = "evil.example.com"; }, Kind::RpIdHash},
        Refusal{"user_not_present", [](Ceremony& c) { c.flags = 0x04; }, Kind::UserNotPresent},
        Refusal{"user_not_verified", [](Ceremony& c) { c.flags = 0x01; }, Kind::UserNotVerified},
        Refusal{"backup_eligibility_changed", [](Ceremony& c) { c.flags = 0x01 | 0x04 | 0x08; }, Kind::Flags},
        Refusal{"unknown_credential", [](Ceremony& c) { c.raw_id_override = Bytes(32, 0x55); }, Kind::UnknownCredential},
        Refusal{"other_user_handle", [](Ceremony& c) { c.user_handle = Bytes(16, 0x01); }, Kind::UserHandle},
        Refusal{"id_not_raw_id", [](Ceremony& c) { c.id_override = "AAAA"; }, Kind::CredentialType}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Authentication, ChallengeOfAnotherCeremonyIsRefused) {
  Ceremony first = begin_assertion();
  begin_assertion();  // a second ceremony replaces the state we check against
  auto r = assert_with(first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Challenge);
}

TEST_F(Authentication, StateSurvivesItsJsonForm) {
  Ceremony c = begin_assertion();
  auto back = wa::authentication_state_from_json(boost::json::parse(boost::json::serialize(wa::to_json(auth_state))));
  ASSERT_TRUE(back) << back.error();
  auth_state = *back;
  EXPECT_TRUE(assert_with(c));
}

// ---- messages ----------------------------------------------------------------------

TEST(AuthenticatorData, RejectsTruncatedAndTrailingBytes) {
  SoftAuthenticator authn;
  Ceremony c;
  c.rp_id = kRpId;
  const Bytes ad = authn.registration_auth_data(c);
  auto ok = wa::parse_authenticator_data(ad);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->attested->credential_id, authn.credential_id());
  Bytes longer = ad;
  longer.push_back(0);
  EXPECT_FALSE(wa::parse_authenticator_data(longer));
  for (std::size_t cut : {std::size_t{10}, std::size_t{36}, std::size_t{40}, ad.size() - 1})
    EXPECT_FALSE(wa::parse_authenticator_data(std::span(ad).first(cut))) << cut;
}

TEST(CoseKey, RejectsMismatchedAndInvalidKeys) {
  SoftAuthenticator authn;
  auto key = wa::parse_cose_key(authn.cose_key());
  ASSERT_TRUE(key) << key.error();
  // A point that is not on the curve.
  auto& ec = std::get<wa::Ec2Key>(key->key);
  ec.y[31] ^= 1;
  EXPECT_FALSE(wa::check_key(*key));
  // Trailing bytes after the map.
  Bytes trailing = authn.cose_key();
  trailing.push_back(0);
  EXPECT_FALSE(wa::parse_cose_key(trailing));
  // {1: 2, 3: -8, ...}: an EC2 key claiming EdDSA.
  Bytes bent = authn.cose_key();
  const std::uint8_t alg_es256[] = {0x03, 0x26};
  const auto pos = std::search(bent.begin(), bent.end(), std::begin(alg_es256), std::end(alg_es256));
  ASSERT_NE(pos, bent.end());
  *(pos + 1) = 0x27;  // -7 -> -8
  EXPECT_FALSE(wa::parse_cose_key(bent));
}

TEST(ClientData, NeedsItsThreeMembers) {
  EXPECT_FALSE(wa::parse_client_data(hv::test::bytes_of(R"({"type":"webauthn.get","origin":"x"})")));
  EXPECT_FALSE(wa::parse_client_data(hv::test::bytes_of(R"(["webauthn.get"])")));
  EXPECT_FALSE(wa::parse_client_data(hv::test::bytes_of("{\"type\":\"webauthn.get\",\"challenge\":\"AA\",\"origin\":\"\xff\"}")));
  auto ok = wa::parse_client_data(hv::test::bytes_of(R"({"type":"webauthn.get","challenge":"AQID","origin":"x","extra":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->challenge, (Bytes{1, 2, 3}));
}

// ---- stored rows ---------------------------------------------------------------------

TEST(PasskeyRow, NameFallsBackToPasskey) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"passkey":{}})", "Passkey"},          {R"({"passkey":{},"name":null})", "Passkey"},
      {R"({"passkey":{},"name":42})", "Passkey"}, {R"({"passkey":{},"name":""})", "Passkey"},
      {R"({"passkey":{},"name":"YubiKey"})", "YubiKey"}, {R"("not an object")", "Passkey"}};
  for (const auto& [data, name] : cases) EXPECT_EQ(wa::passkey_name(boost::json::parse(data)), name) << data;
}

TEST(PasskeyRow, UnreadableRowsNameTheirDefect) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("text")", "internal: webauthn row missing passkey"},
      {R"({"name":"x"})", "internal: webauthn row missing passkey"},
      {R"({"passkey":{"cred":{}}})", "internal: passkey deserialise: missing field `cred_id`"},
      {R"({"passkey":[]})", "internal: passkey deserialise: invalid type: sequence, expected struct Passkey"}};
  for (const auto& [data, text] : cases) {
    auto r = wa::passkey_from_row(boost::json::parse(data));
    ASSERT_FALSE(r) << data;
    EXPECT_EQ(r.error().to_string(), text);
  }
}

TEST(PasskeyRow, RecordWithBrokenKeyIsRefused) {
  auto rp = make_rp();
  SoftAuthenticator authn(wa::CoseAlgorithm::EdDSA);
  auto start = rp.start_passkey_registration(kUserHandle, "a", "a", {});
  Ceremony c;
  c.origin = kOrigin;
  c.rp_id = kRpId;
  c.challenge = start->state.challenge;
  auto parsed = wa::parse_registration_response(authn.make_registration(c));
  auto passkey = rp.finish_passkey_registration(*parsed, start->state);
  ASSERT_TRUE(passkey);
  auto record = wa::passkey_to_json(*passkey);
  record.at("cred").at("cred").at("key").at("EC_OKP").as_object()["x"] = "AAAA";
  auto r = wa::passkey_from_json(record);
  ASSERT_FALSE(r);
  record = wa::passkey_to_json(*passkey);
  record.at("cred").at("cred").as_object()["type_"] = "ES384";
  EXPECT_EQ(wa::passkey_from_json(record).error(), "unknown variant `ES384`, expected one of `ES256`, `EDDSA`, `RS256`");
}

TEST(PasskeyName, IsTrimmedOfUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {{"   ", "Passkey"},
                                                       {"", "Passkey"},
                                                       {" two words ", "two words"},
                                                       {"\u00a0\u3000Key\u2003", "Key"},
                                                       {"\tA  B\n", "A  B"},
                                                       {"caf\u00e9", "caf\u00e9"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(wa::normalise_name(in), out) << in;
}

}  // namespace
