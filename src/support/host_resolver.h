// HostResolver: the blocking name lookup of the system resolver, behind a seam.
//
// Production code calls host_resolver(), which is the system's getaddrinfo() unless a test has
// installed a replacement with set_host_resolver_for_test(). Only callers that ask for names
// explicitly go through the seam; libcurl resolves the names of its own requests itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace qz {

class HostResolver {
 public:
  HostResolver() = default;
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;
  virtual ~HostResolver() = default;

  // Resolves `host` for TCP on `port` and returns the addresses in the resolver's order, in
  // their usual text form ("93.184.216.34", "2001:db8::1"; no brackets, duplicates kept).
  // Blocks. On failure returns the resolver's own error text ("Name or service not known").
  virtual Result<std::vector<std::string>> resolve(std::string_view host, std::uint16_t port) = 0;
};

// The process-wide resolver. Never delete it.
HostResolver& host_resolver();

// Installs `replacement` (nullptr restores the system resolver). The caller keeps ownership
// and must restore the system resolver before `replacement` dies.
void set_host_resolver_for_test(HostResolver* replacement);

}  // namespace qz
