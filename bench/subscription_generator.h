// The large subscription of the setup benchmarks: 10,000 proxies of three kinds, 50 groups
// (the service's usual five and 45 regional fallback groups) and 501 rules.
#pragma once

#include <fmt/format.h>

#include <string>

namespace qz::bench {

inline constexpr int kProxies = 10000;
inline constexpr int kRegionGroups = 45;  // Plus five fixed groups: 50 in all.

inline std::string generated_subscription() {
  std::string out = "mixed-port: 7890\nmode: rule\nlog-level: info\nproxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    out += fmt::format(
        "  - {{name: \"节点 {:05}\", type: {}, server: \"n{}.nodes.example.net\", port: {}, "
        "password: \"secret-{}\", udp: true, sni: \"n{}.nodes.example.net\"}}\n",
        i, i % 3 == 0 ? "ss" : (i % 3 == 1 ? "trojan" : "vmess"), i, 10000 + i % 50000, i, i);
  }
  auto members = [](int from, int step) {
    std::string list;
    for (int i = from; i < kProxies; i += step) list += fmt::format("\"节点 {:05}\", ", i);
    return list;
  };
  out += "proxy-groups:\n";
  out += "  - {name: Velmordin, type: select, proxies: [代理模式, DIRECT]}\n";
  out += "  - {name: 代理模式, type: select, proxies: [自动选择, 手动选择, DIRECT]}\n";
  out +=
      "  - {name: 自动选择, type: url-test, url: 'http://www.gstatic.com/generate_204', "
      "interval: 300, proxies: [" +
      members(0, 1) + "]}\n";
  out += "  - {name: 手动选择, type: select, proxies: [" + members(0, 1) + "]}\n";
  out += "  - {name: 漏网之鱼, type: select, proxies: [代理模式, DIRECT, REJECT]}\n";
  for (int g = 0; g < kRegionGroups; ++g) {
    out += fmt::format("  - {{name: 地区{}, type: fallback, url: '', proxies: [{}]}}\n", g,
                       members(g, kRegionGroups));
  }
  out += "rules:\n";
  for (int i = 0; i < 500; ++i)
    out += fmt::format("  - DOMAIN-SUFFIX,site{}.example,代理模式\n", i);
  out += "  - MATCH,漏网之鱼\n";
  return out;
}

}  // namespace qz::bench
