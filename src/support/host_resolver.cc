#include "support/host_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

namespace qz {
namespace {

class SystemHostResolver final : public HostResolver {
 public:
  Result<std::vector<std::string>> resolve(std::string_view host, std::uint16_t port) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string name(host);
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return fail(::gai_strerror(rc));
    std::vector<std::string> out;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = nullptr;
      if (ai->ai_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      } else if (ai->ai_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      } else {
        continue;
      }
      if (::inet_ntop(ai->ai_family, raw, text, sizeof text) != nullptr) out.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return out;
  }
};

SystemHostResolver& system_resolver() {
  static auto* resolver = new SystemHostResolver();
  return *resolver;
}

std::atomic<HostResolver*> g_override{nullptr};

}  // namespace

HostResolver& host_resolver() {
  HostResolver* replacement = g_override.load();
  return replacement != nullptr ? *replacement : system_resolver();
}

void set_host_resolver_for_test(HostResolver* replacement) { g_override.store(replacement); }

}  // namespace qz
