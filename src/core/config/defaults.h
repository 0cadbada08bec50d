// The default outside endpoints that the generated core configuration and the delay test
// use. They are settings of this program, not of the core; they are chosen for a service
// whose users are mostly in mainland China:
//
// - DNS: the bootstrap resolver and the TUN DNS server are AliDNS (223.5.5.5), a public
//   resolver run inside mainland China that answers fast there and supports DNS over TLS;
//   the two DNS-over-HTTPS defaults are AliDNS and DNSPod (Tencent), two independent
//   operators, so one failing leaves the other.
// - Geo data comes from the rules-data project's GitHub releases: the download paths are
//   GitHub's release paths, and mirrors either change the path or come and go.
// - The fake-ip filter keeps Xiaomi's app market on real addresses (its downloads check the
//   resolved address), and the fallback filter sends the large foreign services that are
//   commonly poisoned in mainland China to the fallback resolvers.
// - Delay probes: Google's connectivity-check host, which every core and most clients use,
//   with Cloudflare's equivalent as the alternative. Both answer "/generate_204" with 204.
//
// - Speed tests: Cloudflare's public speed-test endpoint, which serves "/__down?bytes=N" and
//   accepts uploads at "/__up" on every edge address, so the edge scan can pin it to any of
//   them.
//
// In a test build (QZ_TEST_HOOKS) the probe hosts can be redirected, for example to a
// loopback server, with QZ_TEST_PROBE_HOST and QZ_TEST_ALT_PROBE_HOST, and the speed-test host
// with QZ_TEST_SPEED_TEST_HOST ("127.0.0.1:<port>"). QZ_TEST_EXTRA_CA_FILE names a PEM file of
// extra roots that the speed-test and update-download clients then trust.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qz::core::config {

// The public resolver: DNS over TLS in the core configuration, and the DNS server added to
// the network service in TUN mode.
inline constexpr std::string_view kPublicResolverAddress = "223.5.5.5";
inline constexpr std::string_view kTunDnsServer = kPublicResolverAddress;

// Hosts of the two default DNS-over-HTTPS servers (the path "/dns-query" is fixed).
inline constexpr std::array<std::string_view, 2> kDefaultDohHosts = {"dns.alidns.com", "doh.pub"};

// Host of the geo-data release downloads; the paths below it are fixed.
inline constexpr std::string_view kGeoDataHost = "github.com";

// The sixth fake-ip-filter entry: an app-market service kept on real addresses.
inline constexpr std::string_view kFakeIpFilterAppMarket = "+.market.xiaomi.com";

// The domain-suffix patterns of the DNS fallback filter.
inline constexpr std::array<std::string_view, 3> kFallbackFilterDomains = {
    "+.google.com", "+.facebook.com", "+.youtube.com"};

// Delay-test probe hosts (path "/generate_204").
inline constexpr std::string_view kDefaultProbeHost = "www.gstatic.com";
inline constexpr std::string_view kAlternativeProbeHost = "cp.cloudflare.com";

// The probe hosts in effect: the constants above, or in a test build the redirections.
std::string default_probe_host();
std::string alternative_probe_host();

// Host of the CDN's public speed-test endpoint (https; "/__down" and "/__up").
inline constexpr std::string_view kSpeedTestHost = "speed.cloudflare.com";

// The speed-test host in effect ("host" or "host:port"): the constant above, or in a test
// build the redirection.
std::string speed_test_host();

// Extra trusted roots (PEM) for the clients of the speed tests and the update download. Always
// empty in a production build; in a test build the contents of QZ_TEST_EXTRA_CA_FILE, when set.
std::string endpoint_extra_root_pem();

}  // namespace qz::core::config
