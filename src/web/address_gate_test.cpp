/*
 * Tests the address gate in three layers: is_local_address on literal IPv4 and IPv6 addresses,
 * including range edges and IPv6 forms that embed an IPv4 address; WebAccess::vet_url on parsed
 * URLs against a fake resolver; and parse_page_url with resolve_page_url. TableResolver stands in
 * for name lookup and records every host and port it is asked for, so the vet_url test can show
 * that numeric hosts never reach it. The vet_url cases run in order, and the final expected lookup
 * list depends on that order.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "web/ip_address.h"
#include "web/page_url.h"
#include "web/web_access.h"

namespace tw {
namespace {

TEST(IsLocalAddress, Table) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      // IPv4 ranges and their edges
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"10.0.0.1", true},
      {"11.0.0.1", false},
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"169.254.1.1", true},
      {"169.255.0.1", false},
      {"172.15.0.1", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.0.2.7", true},
      {"192.0.3.7", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.51.100.1", true},
      {"203.0.113.9", true},
      {"203.0.114.9", false},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", false},
      {"255.255.255.254", false},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      // IPv6
      {"::", true},
      {"::1", true},
      {"ff02::1", true},
      {"fc00::1", true},
      {"fd00::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      // IPv6 carrying IPv4: judged by the IPv4 address
      {"::ffff:192.168.1.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:127.0.0.1", true},
      {"::10.0.0.1", true},
      {"::8.8.8.8", false},
      {"::2", true},  // IPv4-compatible 0.0.0.2, inside 0.0.0.0/8
      {"64:ff9b::a00:1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::a00:1", false},
      {"::ffff:0:127.0.0.1", true},  // IPv4-translated
      {"::ffff:0:c0a8:101", true},
      {"::ffff:0:8.8.8.8", false},
      {"::ffff:1:127.0.0.1", false},  // neither translated nor mapped
      {"2002:7f00:1::", true},        // 6to4 of 127.0.0.1
      {"2002:a00:1:ffff::1", true},   // 6to4 of 10.0.0.1
      {"2002:c0a8:101::", true},      // 6to4 of 192.168.1.1
      {"2002:808:808::1", false},
      {"2003:7f00:1::", false},
  };
  // ASSERT stops at the first address that does not parse, so a mistyped entry is never read as a
  // non-local result.
  for (const auto& c : cases) {
    auto address = IpAddress::parse(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(is_local_address(*address), c.local) << c.address;
  }
}

// Names of a test table; counts every lookup so tests can tell a literal was not looked up.
class TableResolver final : public HostResolver {
 public:
  // Maps a host name to address texts; an empty list stands for a name that resolves to no
  // address.
  explicit TableResolver(std::map<std::string, std::vector<std::string>> table)
      : table_(std::move(table)) {}
  // The host is looked up exactly as given: an unknown name gives nullopt, reported as
  // unresolvable, while an empty list is a successful lookup with nothing in it.
  std::optional<std::vector<IpAddress>> resolve(const std::string& host,
                                                std::uint16_t port) const override {
    // The lock guards lookups_, which resolve appends to even though it is const.
    std::lock_guard lock(mutex_);
    lookups_.push_back(host + ":" + std::to_string(port));
    auto found = table_.find(host);
    if (found == table_.end()) return std::nullopt;
    std::vector<IpAddress> out;
    // Each entry is dereferenced without a check, so every address text in the table must parse.
    for (const auto& text : found->second) out.push_back(*IpAddress::parse(text));
    return out;
  }
  // Returns a copy made under the lock, so the caller never reads the log while resolve changes
  // it.
  std::vector<std::string> lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

 private:
  std::map<std::string, std::vector<std::string>> table_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> lookups_;
};

TEST(VetUrl, TestsInOrder) {
  // mixed.test pairs a public and a local address to show that one local address refuses the whole
  // host; mapped.test holds only an IPv4-mapped local address; per the expected results,
  // public.test is vetted at its first address.
  auto resolver = std::make_shared<TableResolver>(std::map<std::string, std::vector<std::string>>{
      {"public.test", {"198.18.0.1", "2606:4700::1"}},
      {"mixed.test", {"198.18.0.1", "10.0.0.1"}},
      {"empty.test", {}},
      {"mapped.test", {"::ffff:192.168.1.1"}},
  });
  WebAccess access(resolver, nullptr, "");
  struct Case {
    std::string url;
    std::string result;  // the error, or "ok <address> <port>"
  };
  // The http and credential cases never show up in the lookup log, so the scheme and credential
  // checks come before any lookup, and the ftp case shows the scheme is checked before
  // credentials.
  const Case cases[] = {
      {"http://public.test/", "solo se leen páginas https"},
      {"ftp://u:p@127.0.0.1/", "solo se leen páginas https"},  // scheme before credentials
      {"https://u@127.0.0.1/", "la URL no puede llevar credenciales"},
      {"https://u:p@public.test/", "la URL no puede llevar credenciales"},
      {"https://:p@public.test/", "la URL no puede llevar credenciales"},
      {"https://missing.test/", "no se pudo resolver el host"},
      {"https://empty.test/", "el host no tiene dirección"},
      {"https://mixed.test/", "el host apunta a la red local"},
      {"https://mapped.test/", "el host apunta a la red local"},
      {"https://127.0.0.1/", "el host apunta a la red local"},
      {"https://10.1.2.3:8443/x", "el host apunta a la red local"},
      {"https://[::1]/", "el host apunta a la red local"},
      {"https://[64:ff9b::a00:1]/", "el host apunta a la red local"},
      // Other spellings of loopback are read as the address they are.
      {"https://2130706433/", "el host apunta a la red local"},
      {"https://0x7f.1/", "el host apunta a la red local"},
      {"https://[::ffff:127.0.0.1]/", "el host apunta a la red local"},
      {"https://[::ffff:0:127.0.0.1]/", "el host apunta a la red local"},
      {"https://[2002:7f00:1::]/", "el host apunta a la red local"},
      {"https://PUBLIC.test/", "ok 198.18.0.1 443"},
      {"https://public.test:8443/", "ok 198.18.0.1 8443"},
      {"https://198.18.0.9/", "ok 198.18.0.9 443"},
      {"https://[2606:4700::1]:444/", "ok 2606:4700::1 444"},
  };
  for (const auto& c : cases) {
    auto url = parse_page_url(c.url);
    ASSERT_TRUE(url) << c.url;
    auto vetted = access.vet_url(*url);
    // Folds success and error into one string, so each case can expect either.
    std::string got = vetted ? "ok " + vetted->address.text() + " " + std::to_string(vetted->port)
                             : vetted.error();
    EXPECT_EQ(got, c.result) << c.url;
  }
  // Numeric hosts are never looked up; names are looked up with their port.
  EXPECT_EQ(resolver->lookups(),
            (std::vector<std::string>{"missing.test:443", "empty.test:443", "mixed.test:443",
                                      "mapped.test:443", "public.test:443", "public.test:8443"}));
}

// A PageUrl with only its scheme set has an empty host, which vet_url rejects with its own
// message.
TEST(VetUrl, UrlWithoutHost) {
  WebAccess access(
      std::make_shared<TableResolver>(std::map<std::string, std::vector<std::string>>{}), nullptr,
      "");
  PageUrl url;
  url.scheme = "https";
  EXPECT_EQ(access.vet_url(url).error(), "URL sin host");
}

TEST(PageUrl, ParsesAndResolvesLikeABrowser) {
  // Parsing lower-cases the host, drops the default port 443 so port is empty, and percent-encodes
  // the space in the path.
  auto url = parse_page_url("https://Docs.EXAMPLE.test:443/a/b c?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "docs.example.test");
  EXPECT_FALSE(url->port);
  EXPECT_EQ(url->path, "/a/b%20c");
  // The origin holds scheme and host only, with no path.
  EXPECT_EQ(url->origin(), "https://docs.example.test");
  EXPECT_EQ(url->text, "https://docs.example.test/a/b%20c?q=1#f");
  EXPECT_FALSE(parse_page_url("no es una url"));

  struct Case {
    std::string reference;
    std::string result;
  };
  // Relative references resolve against the base path /a/b c: c replaces the last segment, ../x
  // climbs above /a, ?z keeps the path and swaps the query, and a scheme-relative reference keeps
  // only the scheme.
  const Case cases[] = {
      {"/p", "https://docs.example.test/p"},
      {"c", "https://docs.example.test/a/c"},
      {"../x", "https://docs.example.test/x"},
      {"?z", "https://docs.example.test/a/b%20c?z"},
      {"//other.test/y", "https://other.test/y"},
      {"http://other.test/", "http://other.test/"},
      {"", "https://docs.example.test/a/b%20c?q=1#f"},
      {"#g", "https://docs.example.test/a/b%20c?q=1#f"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_page_url(*url, c.reference);
    ASSERT_TRUE(resolved) << c.reference;
    EXPECT_EQ(resolved->text, c.result) << c.reference;
  }
}

}  // namespace
}  // namespace tw
