/*
 * Builds a throw-away certificate authority with the openssl command. It first makes a self-signed
 * CA certificate and key. Then it makes a server key and signing request and signs the request
 * with that CA, using an extension file that lists the server names. Each command runs in the CA's
 * folder and appends its output to openssl.log, which becomes the exception text on failure.
 */
#include "support/test_ca.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "web/ip_address.h"

namespace tw::test {
namespace {

// The openssl command makes the keys and certificates: the test binaries are
// not linked with libcrypto themselves.
void run_openssl(const std::string& folder, const std::string& arguments) {
  // cd makes the relative file names in the arguments land in the folder; >> keeps the output of
  // every earlier command in the log.
  std::string command = "cd '" + folder + "' && openssl " + arguments + " >>openssl.log 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::ifstream log(folder + "/openssl.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    throw std::runtime_error("test CA: openssl " + arguments + " failed:\n" + text);
  }
}

}  // namespace

TestCa::TestCa(const std::vector<std::string>& server_names) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tw-test-ca-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern becomes the folder's name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("test CA: no temporary folder");
  folder_ = pattern;
  ca_file_ = folder_ + "/ca.pem";
  cert_file_ = folder_ + "/server.pem";
  key_file_ = folder_ + "/server-key.pem";

  // The trailing space lets the next options be appended directly; -nodes leaves the keys
  // unencrypted, so no passphrase is asked for.
  const std::string new_key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
  run_openssl(folder_,
              "req -x509 " + new_key +
                  "-keyout ca-key.pem -out ca.pem -days 2 -subj '/CN=Tamberlowick test CA' "
                  "-addext basicConstraints=critical,CA:TRUE "
                  "-addext keyUsage=critical,keyCertSign,cRLSign");

  // A numeric name (an IP address, as a URL may name its host) is an address entry.
  std::string names;
  for (const auto& name : server_names) {
    bool numeric = IpAddress::parse(name).has_value();
    // Example: {"a.test", "2001:2::1"} gives "DNS:a.test,IP:2001:2::1".
    names += (names.empty() ? "" : ",") + std::string(numeric ? "IP:" : "DNS:") + name;
  }
  std::ofstream(folder_ + "/server.ext") << "basicConstraints=critical,CA:FALSE\n"
                                         << "extendedKeyUsage=serverAuth\n"
                                         << "authorityKeyIdentifier=keyid\n"
                                         << (names.empty() ? "" : "subjectAltName=" + names + "\n");
  run_openssl(folder_,
              "req " + new_key + "-keyout server-key.pem -out server.csr -subj '/CN=test'");
  // -CAcreateserial writes a serial file beside the CA on first use; the extension file makes the
  // result a non-CA server certificate.
  run_openssl(folder_,
              "x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial "
              "-out server.pem -days 2 -extfile server.ext");
}

TestCa::~TestCa() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace tw::test
