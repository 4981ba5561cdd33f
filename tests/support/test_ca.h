// A throw-away certificate authority for https tests: a CA certificate and one
// server certificate for the given DNS names and IP addresses, made with fresh keys in a private
// temporary folder that is removed with the object. Nothing is ever committed.
#pragma once

#include <string>
#include <vector>

namespace tw::test {

class TestCa {
 public:
  explicit TestCa(const std::vector<std::string>& server_names);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& ca_file() const { return ca_file_; }      // PEM of the CA certificate
  const std::string& cert_file() const { return cert_file_; }  // PEM of the server certificate
  const std::string& key_file() const { return key_file_; }    // PEM of the server key

 private:
  std::string folder_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
};

}  // namespace tw::test
