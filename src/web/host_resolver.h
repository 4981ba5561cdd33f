// Name resolution for the address gate: the system resolver in the program,
// a table of names in tests (injected through constructors only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "web/ip_address.h"

namespace tw {

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The addresses of `host` (a name, never a numeric address) in the order the
  // resolver gives them; no value when resolution fails.
  virtual std::optional<std::vector<IpAddress>> resolve(const std::string& host,
                                                        std::uint16_t port) const = 0;
};

// getaddrinfo, blocking the calling thread (a runner's own thread).
class SystemResolver final : public HostResolver {
 public:
  std::optional<std::vector<IpAddress>> resolve(const std::string& host,
                                                std::uint16_t port) const override;
};

}  // namespace tw
