#include "mixed.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core_log.h"
#include "text.h"

namespace qz::testcore {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

bool recv_exact(int fd, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads until the blank line that ends a request head; returns everything read, or "" when
// the peer closed first or the head is too large.
std::string read_head(int fd, std::string buffered) {
  char chunk[4096];
  while (buffered.find("\r\n\r\n") == std::string::npos) {
    if (buffered.size() > kMaxHead) return "";
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return "";
    buffered.append(chunk, static_cast<std::size_t>(n));
  }
  return buffered;
}

bool is_ip_literal(const std::string& host) {
  in6_addr buffer{};
  return ::inet_pton(AF_INET, host.c_str(), &buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

// "Proxy[ss-hk]" for a chain of several proxies, the proxy's name for one.
std::string chain_text(const std::vector<std::string>& chains) {
  if (chains.empty()) return "DIRECT";
  if (chains.size() == 1) return chains.front();
  return chains.back() + "[" + chains.front() + "]";
}

}  // namespace

void TrackedConnection::shut() {
  std::lock_guard lock(mutex);
  if (client_fd >= 0) ::shutdown(client_fd, SHUT_RDWR);
  if (target_fd >= 0) ::shutdown(target_fd, SHUT_RDWR);
}

void TrackedConnection::close_sockets() {
  std::lock_guard lock(mutex);
  if (client_fd >= 0) ::close(client_fd);
  if (target_fd >= 0) ::close(target_fd);
  client_fd = target_fd = -1;
}

void ConnectionTracker::add(const std::shared_ptr<TrackedConnection>& connection) {
  std::lock_guard lock(mutex_);
  open_.push_back(connection);
}

void ConnectionTracker::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(open_, [&](const auto& c) { return c->id == id; });
}

void ConnectionTracker::close_all() {
  std::vector<std::shared_ptr<TrackedConnection>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(open_);
  }
  for (const auto& c : closing) c->shut();
}

void ConnectionTracker::close(const std::string& id) {
  std::shared_ptr<TrackedConnection> closing;
  {
    std::lock_guard lock(mutex_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if ((*it)->id == id) {
        closing = *it;
        open_.erase(it);
        break;
      }
    }
  }
  if (closing) closing->shut();
}

void ConnectionTracker::count_upload(TrackedConnection& connection, std::uint64_t bytes) {
  connection.upload += bytes;
  upload_total_ += bytes;
}

void ConnectionTracker::count_download(TrackedConnection& connection, std::uint64_t bytes) {
  connection.download += bytes;
  download_total_ += bytes;
}

Json ConnectionTracker::snapshot() {
  std::lock_guard lock(mutex_);
  Json connections = nullptr;  // The real core sends null, not [], when nothing is open.
  for (const auto& c : open_) {
    if (connections.is_null()) connections = Json::array();
    connections.push_back(Json{{"id", c->id},
                               {"metadata", c->metadata},
                               {"upload", c->upload.load()},
                               {"download", c->download.load()},
                               {"start", json_time(c->start)},
                               {"chains", c->route.chains},
                               {"rule", c->route.rule},
                               {"rulePayload", c->route.rule_payload}});
  }
  return Json{{"downloadTotal", download_total_.load()},
              {"uploadTotal", upload_total_.load()},
              {"connections", connections},
              {"memory", 0}};
}

MixedPort::MixedPort(CoreModel& model, ConnectionTracker& tracker)
    : model_(model), tracker_(tracker) {}

int MixedPort::port() {
  std::lock_guard lock(mutex_);
  return port_;
}

int MixedPort::recreate(int port, const std::optional<std::string>& forced_error) {
  std::lock_guard lock(mutex_);
  if (loop_ && port == port_) return port_;
  if (loop_) {
    loop_->stop();
    loop_.reset();
  }
  port_ = 0;
  if (port == 0) return 0;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (forced_error) {
    log_error("Start Mixed(http+socks) server error: listen tcp " + address + ": " + *forced_error);
    return 0;
  }
  const auto fd = listen_tcp(address);
  if (!fd) {
    log_error("Start Mixed(http+socks) server error: " + fd.error());
    return 0;
  }
  port_ = port;
  loop_ = std::make_unique<AcceptLoop>(*fd, [this](int client) { serve(client); });
  log_info("Mixed(http+socks) proxy listening at: " + address);
  return port_;
}

void MixedPort::serve(int fd) {
  unsigned char first = 0;
  const ssize_t n = ::recv(fd, &first, 1, MSG_PEEK);
  if (n == 1 && first == 0x05) {
    serve_socks5(fd);
  } else if (n == 1 && first != 0x04) {
    serve_http(fd, "");
  } else {
    ::close(fd);  // SOCKS4 is not spoken here; an empty connection ends.
  }
}

std::shared_ptr<TrackedConnection> MixedPort::open_tracked(int client_fd, const std::string& type,
                                                           const std::string& host,
                                                           std::uint16_t port, std::string* error) {
  const HostPort source = peer_address(client_fd);
  const HostPort inbound = local_address(client_fd);
  const Route route = model_.route();
  const std::string target = join_host_port(host, std::to_string(port));
  const auto target_fd = connect_loopback(host, port);
  if (!target_fd) {
    log_warning("[TCP] dial " + chain_text(route.chains) + " " +
                join_host_port(source.host, source.port) + " --> " + target +
                " error: " + target_fd.error());
    *error = target_fd.error();
    return nullptr;
  }
  auto c = std::make_shared<TrackedConnection>();
  c->id = random_uuid();
  c->start = std::chrono::system_clock::now();
  c->route = route;
  c->client_fd = client_fd;
  c->target_fd = *target_fd;
  const bool literal = is_ip_literal(host);
  const HostPort remote = peer_address(*target_fd);
  c->metadata = Json{{"network", "tcp"},
                     {"type", type},
                     {"sourceIP", source.host},
                     {"destinationIP", literal ? host : ""},
                     {"sourceGeoIP", nullptr},
                     {"destinationGeoIP", nullptr},
                     {"sourceIPASN", ""},
                     {"destinationIPASN", ""},
                     {"sourcePort", source.port},
                     {"destinationPort", std::to_string(port)},
                     {"inboundIP", inbound.host},
                     {"inboundPort", inbound.port},
                     {"inboundName", "DEFAULT-MIXED"},
                     {"inboundUser", ""},
                     {"host", literal ? "" : host},
                     {"dnsMode", "normal"},
                     {"uid", 0},
                     {"process", ""},
                     {"processPath", ""},
                     {"specialProxy", ""},
                     {"specialRules", ""},
                     {"remoteDestination", remote.host},
                     {"dscp", 0},
                     {"sniffHost", ""}};
  tracker_.add(c);
  std::string rule_text;
  if (!route.rule.empty()) {
    rule_text = " match " + route.rule +
                (route.rule_payload.empty() ? "" : "(" + route.rule_payload + ")") + " using " +
                chain_text(route.chains);
  } else {
    rule_text = " using " + chain_text(route.chains);
  }
  log_info("[TCP] " + join_host_port(source.host, source.port) + " --> " + target + rule_text);
  return c;
}

void MixedPort::serve_http(int fd, std::string buffered) {
  const std::string data = read_head(fd, std::move(buffered));
  if (data.empty()) {
    ::close(fd);
    return;
  }
  const std::size_t head_end = data.find("\r\n\r\n") + 4;
  const std::string head = data.substr(0, head_end);
  const std::string rest = data.substr(head_end);
  const std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) {
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    ::close(fd);
    return;
  }
  const std::string method = request_line.substr(0, sp1);
  const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = request_line.substr(sp2 + 1);

  std::string host;
  std::optional<std::uint16_t> port;
  std::string forwarded;
  if (method == "CONNECT") {
    const auto parts = split_host_port(target);
    if (parts) {
      host = parts->host;
      port = parse_port(parts->port);
    }
  } else if (lower(target.substr(0, 7)) == "http://") {
    const std::size_t path_start = target.find('/', 7);
    const std::string authority =
        target.substr(7, path_start == std::string::npos ? std::string::npos : path_start - 7);
    const std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
    const auto parts = split_host_port(authority);
    host = parts ? parts->host : authority;
    port = parts ? parse_port(parts->port) : std::optional<std::uint16_t>(80);
    // The request goes on in origin form without the proxy's own headers, one request per
    // connection.
    forwarded = method + " " + path + " " + version + "\r\n";
    std::size_t pos = line_end + 2;
    while (pos < head_end - 2) {
      const std::size_t next = head.find("\r\n", pos);
      const std::string line = head.substr(pos, next - pos);
      const std::string name = lower(line.substr(0, line.find(':')));
      if (name != "proxy-connection" && name != "proxy-authorization" && name != "connection" &&
          name != "keep-alive") {
        forwarded += line + "\r\n";
      }
      pos = next + 2;
    }
    forwarded += "Connection: close\r\n\r\n" + rest;
  }
  if (host.empty() || !port) {
    send_all(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    ::close(fd);
    return;
  }
  std::string error;
  auto c = open_tracked(fd, method == "CONNECT" ? "HTTPS" : "HTTP", host, *port, &error);
  if (!c) {
    send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    ::close(fd);
    return;
  }
  if (method == "CONNECT") {
    if (!send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) {
      tracker_.remove(c->id);
      c->close_sockets();
      return;
    }
    relay(c, rest);
  } else {
    relay(c, forwarded);
  }
}

void MixedPort::serve_socks5(int fd) {
  unsigned char hello[2];
  unsigned char methods[255];
  if (!recv_exact(fd, hello, 2) || !recv_exact(fd, methods, hello[1])) {
    ::close(fd);
    return;
  }
  bool no_auth = false;
  for (int i = 0; i < hello[1]; ++i) no_auth = no_auth || methods[i] == 0x00;
  if (!no_auth) {
    send_all(fd, std::string("\x05\xff", 2));
    ::close(fd);
    return;
  }
  send_all(fd, std::string("\x05\x00", 2));
  unsigned char request[4];
  if (!recv_exact(fd, request, 4) || request[0] != 0x05) {
    ::close(fd);
    return;
  }
  std::string host;
  if (request[3] == 0x01) {
    unsigned char ip[4];
    if (!recv_exact(fd, ip, 4)) return (void)::close(fd);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, ip, text, sizeof text);
    host = text;
  } else if (request[3] == 0x04) {
    unsigned char ip[16];
    if (!recv_exact(fd, ip, 16)) return (void)::close(fd);
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, ip, text, sizeof text);
    host = text;
  } else if (request[3] == 0x03) {
    unsigned char len = 0;
    if (!recv_exact(fd, &len, 1)) return (void)::close(fd);
    host.resize(len);
    if (!recv_exact(fd, host.data(), len)) return (void)::close(fd);
  } else {
    send_all(fd, std::string("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return (void)::close(fd);
  }
  unsigned char port_bytes[2];
  if (!recv_exact(fd, port_bytes, 2)) return (void)::close(fd);
  const std::uint16_t port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  if (request[1] != 0x01) {  // Only CONNECT.
    send_all(fd, std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return (void)::close(fd);
  }
  std::string error;
  auto c = open_tracked(fd, "Socks5", host, port, &error);
  if (!c) {
    // 0x02: connection not allowed by ruleset.
    send_all(fd, std::string("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return (void)::close(fd);
  }
  if (!send_all(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))) {
    tracker_.remove(c->id);
    c->close_sockets();
    return;
  }
  relay(c, "");
}

void MixedPort::relay(const std::shared_ptr<TrackedConnection>& c, std::string first_upload) {
  int client_fd, target_fd;
  {
    std::lock_guard lock(c->mutex);
    client_fd = c->client_fd;
    target_fd = c->target_fd;
  }
  bool up_open = true;
  bool down_open = true;
  if (!first_upload.empty()) {
    tracker_.count_upload(*c, first_upload.size());
    if (!send_all(target_fd, first_upload)) up_open = down_open = false;
  }
  char buffer[16384];
  // Each direction ends on its own end of stream (half-close is passed on); either side's
  // error, or a close from the controller, ends both.
  while (up_open || down_open) {
    // A negative descriptor is skipped by poll(), so a finished direction cannot wake it.
    pollfd fds[2] = {{up_open ? client_fd : -1, POLLIN, 0},
                     {down_open ? target_fd : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool failed = false;
    for (int i = 0; i < 2 && !failed; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(i == 0 ? client_fd : target_fd, buffer, sizeof buffer, 0);
      const int other = i == 0 ? target_fd : client_fd;
      if (n <= 0) {
        (i == 0 ? up_open : down_open) = false;
        ::shutdown(other, SHUT_WR);
        if (n < 0) failed = true;
        continue;
      }
      // Counted before it is passed on, so a peer that has the bytes sees them counted.
      if (i == 0) {
        tracker_.count_upload(*c, static_cast<std::uint64_t>(n));
      } else {
        tracker_.count_download(*c, static_cast<std::uint64_t>(n));
      }
      if (!send_all(other, std::string_view(buffer, static_cast<std::size_t>(n)))) {
        failed = true;
        break;
      }
    }
    if (failed) break;
  }
  tracker_.remove(c->id);
  c->close_sockets();
}

}  // namespace qz::testcore
