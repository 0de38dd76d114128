#pragma once
// An ephemeral certificate authority made at test time, and server
// certificates it issues for chosen host names and addresses.
#include <memory>
#include <string>
#include <vector>

namespace vq_test_gateway {

struct IssuedCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // Generates a fresh P-256 key and a self-signed CA certificate.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const;
  // A server certificate whose subjectAltName lists `names` (IP entries for
  // address texts, DNS entries otherwise), valid from an hour ago for two days.
  IssuedCertificate issue(const std::vector<std::string>& names) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq_test_gateway
