#pragma once
// Certificates made at test time (P-256 keys, one day of validity); nothing is committed.
#include <string>
#include <vector>

namespace hv::test {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8 ("PRIVATE KEY")
  std::string key_pem_sec1;  // the same key as "EC PRIVATE KEY"
};

struct TestCa {
  explicit TestCa(const std::string& common_name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return self_.cert_pem; }
  // A leaf certificate; `dns` and `ips` become subjectAltName entries.
  KeyPair issue(const std::string& common_name, const std::vector<std::string>& dns,
                const std::vector<std::string>& ips, bool client) const;

 private:
  KeyPair self_;
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
};

}  // namespace hv::test
