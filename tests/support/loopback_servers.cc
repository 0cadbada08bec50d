/*
 * Runs loopback test servers on background threads. TcpServer accepts connections and hands each
 * one to a handler on its own thread. The header-flood, raw, silent, TLS-hello and proxy servers
 * are handlers built on it, and they share read_http_request, write_all and plain_response to
 * speak minimal HTTP. HttpServer instead wraps a cpp-httplib server, and test_certificates makes a
 * throwaway authority and server certificate with the openssl tool on first use. Proxies record
 * every hit under a mutex, then either relay a tunnel through pump to a mapped loopback port or
 * answer it themselves.
 */
#include "support/loopback_servers.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/process.h"
#include "support/text.h"

namespace qz::testing {
namespace fs = std::filesystem;
namespace {

// Aborts the whole test program on failure, naming the openssl subcommand (args.front()) and
// either the tool's stderr or the reason run_process could not run it.
void run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = run_process(argv);
  if (!out || !out->success()) {
    std::fprintf(stderr, "openssl %s failed: %s\n", args.front().c_str(),
                 out ? out->stderr_text.c_str() : out.error().c_str());
    std::abort();
  }
}

void make_authority(const fs::path& dir, const std::string& name, const std::string& cn) {
  // A self-signed P-256 authority valid for two days; -nodes leaves the key unencrypted, so the
  // later signing step needs no passphrase.
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-keyout", (dir / (name + ".key")).string(), "-out",
               (dir / (name + ".pem")).string(), "-days", "2", "-subj", "/CN=" + cn, "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"});
}

// Zero means the peer closed and a negative value means recv failed; both end the relay.
bool is_loopback_fd_error(ssize_t n) { return n <= 0; }

// Copies bytes both ways until either side closes.
void pump(int a, int b) {
  char buffer[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    // Ten seconds with no traffic on either side also ends the relay, so a tunnel left idle does
    // not hold its worker thread forever.
    if (::poll(fds, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // A nonzero revents also covers POLLHUP and POLLERR; recv then returns 0 or -1 and the relay
      // ends.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (is_loopback_fd_error(n)) return;
      // fds[1 - i] is the other side, so bytes read from a go to b and bytes from b go to a.
      if (!write_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  }
}

// Loops because recv may return fewer bytes than asked for; on false, out may hold a partial read.
bool read_exact(int fd, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string first_line(std::string_view text) {
  // When there is no CRLF, find returns npos and substr keeps the whole text.
  return std::string(text.substr(0, text.find("\r\n")));
}

}  // namespace

ScopedNoProxyEnv::ScopedNoProxyEnv() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
}

std::string TestCertificates::ca_text() const { return read_file(ca_pem); }

const TestCertificates& test_certificates() {
  // Made once per program and removed as it exits; the files are read only when a server or
  // a client is made.
  static const TempDir dir;
  // The lambda runs once, on the first call, under static-initialization rules; dir is declared
  // first, so it outlives certs and is removed after it.
  static const TestCertificates certs = [] {
    const fs::path d = dir.path();
    make_authority(d, "ca", "QZ Loopback Test CA");
    make_authority(d, "other-ca", "QZ Unrelated Test CA");
    run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", (d / "server.key").string(), "-out", (d / "server.csr").string(),
                 "-subj", "/CN=app.test"});
    // These subjectAltName entries are the names and address a client checks the server
    // certificate against.
    write_file(d / "server.ext",
               "basicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:localhost,DNS:app.test,DNS:app.localhost,IP:127.0.0.1\n");
    // -CAcreateserial makes the serial-number file beside ca.pem, because no earlier run created
    // one.
    run_openssl({"x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(),
                 "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-out",
                 (d / "server.pem").string(), "-days", "2", "-extfile",
                 (d / "server.ext").string()});
    return TestCertificates{d / "ca.pem", d / "server.pem", d / "server.key", d / "other-ca.pem"};
  }();
  return certs;
}

// ---- TcpServer ------------------------------------------------------------------------

TcpServer::TcpServer(Handler handler, std::string address) : handler_(std::move(handler)) {
  const bool v6 = address.find(':') != std::string::npos;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port in storage stays 0, so bind picks a free port; getsockname below reads the chosen one
  // back into storage.
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    std::fprintf(stderr, "cannot listen on %s: %s\n", address.c_str(), std::strerror(errno));
    std::abort();
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&storage), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // The acceptor starts last, so accept_loop only ever sees a bound, listening socket and a set
  // handler_.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpServer::~TcpServer() {
  {
    std::lock_guard lock(mutex_);
    // Setting stopping_ and shutting the open connections under the lock makes each handler's
    // blocked recv return, and stops accept_loop from adding a connection in between.
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined before workers_ is swapped out, so no worker can be added after the
  // swap.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Joined outside the lock, because each worker takes mutex_ to erase its fd; joining while
  // holding it would deadlock.
  for (std::thread& t : workers) t.join();
}

int TcpServer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void TcpServer::accept_loop() {
  for (;;) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    // An accept failure, including the one caused by shutting the listening socket, ends the loop.
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    // A connection that arrives during teardown is closed without a handler, so the destructor has
    // no unjoined thread to miss.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      handler_(fd);
      std::lock_guard inner(mutex_);
      // The fd leaves open_fds_ before it is closed and under the same lock, so the destructor
      // never shuts down a number the system has already reused.
      std::erase(open_fds_, fd);
      ::close(fd);
    });
  }
}

std::string read_http_request(int fd) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  // If the peer closes before the blank line, the partial bytes are returned as they stand.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  // Lowercasing makes the header-name match case-blind. The head stops before the final CRLFCRLF,
  // so even the last header line keeps its leading "\r\n", and the request line can never match.
  const std::string head = ascii_lower(data.substr(0, head_end));
  const auto at = head.find("\r\ncontent-length:");
  // 17 is the length of "\r\ncontent-length:"; strtoul skips any spaces after the colon.
  if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  // With head_end 100 and Content-Length 5, reading goes on until 100 + 4 + 5 = 109 bytes are
  // held; chunked bodies are not read.
  while (data.size() < head_end + 4 + length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE; the
    // loop covers partial sends.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string plain_response(std::string_view body, int status) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      status, status == 200 ? "OK" : "Bad Gateway", body.size(), body);
}

// ---- HeaderFloodServer ------------------------------------------------------------------

namespace {

// "<prefix><index>: aaa...\r\n", `bytes` long when that leaves room for the name.
std::string flood_line(std::string_view prefix, std::size_t index, std::size_t bytes) {
  std::string line = fmt::format("{}{}: ", prefix, index);
  // For prefix "X-Head-", index 3 and 32 bytes: "X-Head-3: " is 10 characters, 20 'a's follow, and
  // CRLF makes 32. A name of 30 characters or more gets no padding and runs longer.
  if (line.size() + 2 < bytes) line.append(bytes - line.size() - 2, 'a');
  return line + "\r\n";
}

// Writes `count` lines in batches of about 64 KiB; false when the peer has gone.
bool write_flood(int fd, std::string_view prefix, std::size_t count, std::size_t bytes) {
  std::string batch;
  for (std::size_t i = 0; i < count; ++i) {
    batch += flood_line(prefix, i, bytes);
    // 64 << 10 is 65536; the last partial batch is written after the loop, and an empty one
    // succeeds at once.
    if (batch.size() >= (std::size_t{64} << 10)) {
      if (!write_all(fd, batch)) return false;
      batch.clear();
    }
  }
  return write_all(fd, batch);
}

}  // namespace

HeaderFloodServer::HeaderFloodServer(Shape shape) : shape_(shape) {
  // shape_ is declared before server_, so it is set before any connection can reach this handler.
  server_ = std::make_unique<TcpServer>([this](int fd) {
    if (read_http_request(fd).empty()) return;
    // The status line and two headers are followed by the flood lines as more headers. "\r\n" then
    // ends the head, "5\r\nhello\r\n" is the one chunk, and "0\r\n" is the last chunk. The trailer
    // lines follow, and the final "\r\n" ends them.
    if (!write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n") ||
        !write_flood(fd, "X-Head-", shape_.head_lines, shape_.line_bytes) ||
        !write_all(fd, "\r\n5\r\nhello\r\n0\r\n") ||
        !write_flood(fd, shape_.trailer_prefix, shape_.trailer_lines, shape_.line_bytes)) {
      return;
    }
    write_all(fd, "\r\n");
  });
}

std::string HeaderFloodServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

// ---- RawHttpServer, SilentServer --------------------------------------------------------

RawHttpServer::RawHttpServer(std::string response) : response_(std::move(response)) {
  server_ = std::make_unique<TcpServer>([this](int fd) {
    std::string request = read_http_request(fd);
    {
      std::lock_guard lock(mutex_);
      // Recorded even when empty, which is what a client that closed without sending leaves
      // behind.
      requests_.push_back(request);
    }
    // After the response is written the handler returns, and TcpServer closes the connection.
    write_all(fd, response_);
  });
}

std::string RawHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

SilentServer::SilentServer()
    : server_([](int fd) {
        // Wait until the client gives up or the server shuts the connection down.
        char byte;
        // MSG_PEEK leaves any byte unread, so after data arrives recv keeps returning at once; the
        // 100 ms poll then paces the loop until a hangup shows. recv returns 0 when the client
        // closes.
        while (::recv(fd, &byte, 1, MSG_PEEK) > 0) {
          pollfd p{fd, POLLRDHUP, 0};
          ::poll(&p, 1, 100);
          if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
        }
      }) {}

// ---- HttpServer -------------------------------------------------------------------------

HttpServer::HttpServer(std::string address)
    : HttpServer(std::make_unique<httplib::Server>(), "http", std::move(address)) {}

HttpServer::HttpServer(std::unique_ptr<httplib::Server> server, std::string scheme,
                       std::string address)
    : server_(std::move(server)), scheme_(std::move(scheme)), address_(std::move(address)) {}

std::unique_ptr<HttpServer> HttpServer::https() {
  const TestCertificates& certs = test_certificates();
  auto server =
      std::make_unique<httplib::SSLServer>(certs.server_cert.c_str(), certs.server_key.c_str());
  // Built with new because the constructor taking a server object is private, out of make_unique's
  // reach.
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(server), "https", "127.0.0.1"));
}

void HttpServer::start() {
  // bind_to_any_port returns the chosen port, or a value of zero or below when binding failed.
  const int port = server_->bind_to_any_port(address_.c_str());
  if (port <= 0) {
    std::fprintf(stderr, "cannot bind the test server on %s\n", address_.c_str());
    std::abort();
  }
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works on a server that is running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(stall_mutex_);
    // stopping_ is set and waiters are woken before stop(), so any handler stalled in
    // stall_until_stopped returns and the server thread can finish.
    stopping_ = true;
  }
  stall_released_.notify_all();
  server_->stop();
  // thread_ is not joinable when start() was never called.
  if (thread_.joinable()) thread_.join();
}

void HttpServer::stall_until_stopped() {
  std::unique_lock lock(stall_mutex_);
  // The predicate covers spurious wakeups, and a stall that begins after stopping_ is already set
  // returns at once.
  stall_released_.wait_for(lock, std::chrono::minutes(1), [this] { return stopping_; });
}

std::string HttpServer::url(std::string_view path) const {
  const bool v6 = address_.find(':') != std::string::npos;
  return fmt::format("{}://{}:{}{}", scheme_, v6 ? "[" + address_ + "]" : address_, port_, path);
}

// ---- TlsHelloRecorder ----------------------------------------------------------------------

namespace {

// The host_name of the server_name extension of a ClientHello record, or "".
std::string server_name_of(std::string_view r) {
  auto u8 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(r[at]));
  };
  auto u16 = [&](std::size_t at) { return (u8(at) << 8) | u8(at + 1); };
  // Record header (5), handshake header (4), version (2), random (32).
  std::size_t at = 5 + 4 + 2 + 32;
  if (r.size() < at + 1) return "";
  at += 1 + u8(at);  // Session id.
  if (r.size() < at + 2) return "";
  at += 2 + u16(at);  // Cipher suites.
  if (r.size() < at + 1) return "";
  at += 1 + u8(at);  // Compression methods.
  if (r.size() < at + 2) return "";
  // The extensions block ends where its length field says, clipped to the bytes actually read.
  const std::size_t end = std::min(r.size(), at + 2 + u16(at));
  at += 2;
  while (at + 4 <= end) {
    const std::size_t type = u16(at);
    const std::size_t length = u16(at + 2);
    at += 4;
    // Extension type 0 is server_name. Its body holds a 2-byte list length, a 1-byte name type (0
    // for host_name) and a 2-byte name length, so the name starts at at + 5. Only the first entry
    // is looked at.
    if (type == 0 && at + 5 <= end && u8(at + 2) == 0) {
      const std::size_t name_length = u16(at + 3);
      if (at + 5 + name_length <= end) return std::string(r.substr(at + 5, name_length));
    }
    at += length;
  }
  return "";
}

}  // namespace

TlsHelloRecorder::TlsHelloRecorder() {
  server_ = std::make_unique<TcpServer>([this](int fd) {
    std::string record(5, '\0');
    // 0x16 is the TLS handshake content type; any other first byte closes the connection without
    // recording anything.
    if (!read_exact(fd, record.data(), 5) || record[0] != 0x16) return;
    // The record length comes from header bytes 3 and 4, so it is at most 65535.
    const std::size_t length =
        (static_cast<unsigned char>(record[3]) << 8) | static_cast<unsigned char>(record[4]);
    record.resize(5 + length);
    if (!read_exact(fd, record.data() + 5, length)) return;
    std::lock_guard lock(mutex_);
    // Only one record is parsed, so a ClientHello split over several records records "". Returning
    // closes the connection, and the client's handshake then fails.
    names_.push_back(server_name_of(record));
  });
}

std::vector<std::string> TlsHelloRecorder::server_names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

// ---- Proxies ------------------------------------------------------------------------------

std::vector<ProxyHit> RecordingProxy::hits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

void RecordingProxy::map_target(std::string target, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  // Mapping the same target again replaces its port.
  mapped_[std::move(target)] = port;
}

void RecordingProxy::record(ProxyHit hit) {
  std::lock_guard lock(mutex_);
  hits_.push_back(std::move(hit));
}

std::optional<std::uint16_t> RecordingProxy::mapped_port(const std::string& target) const {
  std::lock_guard lock(mutex_);
  const auto it = mapped_.find(target);
  if (it == mapped_.end()) return std::nullopt;
  return it->second;
}

void RecordingProxy::serve_tunnel(int fd, const std::string& target) {
  // A mapped tunnel is relayed until either side closes or both stay silent for ten seconds.
  if (auto port = mapped_port(target)) {
    const int upstream = connect_loopback(*port);
    if (upstream < 0) return;
    pump(fd, upstream);
    ::close(upstream);
    return;
  }
  // A TLS client would wait for a server hello that never comes: close at once.
  char first = 0;
  // The peeked byte stays in the socket for read_http_request; 0x16 is the first byte of a TLS
  // handshake record.
  if (::recv(fd, &first, 1, MSG_PEEK) <= 0 || first == 0x16) return;
  const std::string inner = read_http_request(fd);
  if (inner.empty()) return;
  // A plain request through the tunnel to app.test:443 gets the body "http-proxy:app.test:443".
  write_all(fd, plain_response(name_ + ":" + target));
}

HttpProxyServer::HttpProxyServer() : RecordingProxy("http-proxy") {
  server_ = std::make_unique<TcpServer>([this](int fd) {
    const std::string request = read_http_request(fd);
    if (request.empty()) return;
    const std::string line = first_line(request);
    const auto sp1 = line.find(' ');
    // For "CONNECT app.test:443 HTTP/1.1", method is "CONNECT" and target is "app.test:443".
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method == "CONNECT") {
      record({method, target, ""});
      // A refused tunnel has already been recorded above, so a test still sees the attempt.
      if (refuse_unmapped_ && !mapped_port(target)) {
        write_all(fd, plain_response("refused", 502));
        return;
      }
      if (!write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
      serve_tunnel(fd, target);
      return;
    }
    // The recorded head runs through the blank line; the target is the absolute URL the client
    // sent.
    record({method, target, request.substr(0, request.find("\r\n\r\n") + 4)});
    write_all(fd, plain_response(name_ + ":" + target));
  });
}

std::string HttpProxyServer::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

Socks5ProxyServer::Socks5ProxyServer() : RecordingProxy("socks5-proxy") {
  server_ = std::make_unique<TcpServer>([this](int fd) {
    unsigned char greeting[2];
    // Byte 0 must be version 5 and byte 1 is the count of offered methods. Those methods are read
    // and ignored, and the reply 05 00 picks "no authentication".
    if (!read_exact(fd, greeting, 2) || greeting[0] != 5) return;
    std::string methods(greeting[1], '\0');
    if (!read_exact(fd, methods.data(), methods.size())) return;
    if (!write_all(fd, std::string("\x05\x00", 2))) return;
    unsigned char req[4];
    // Only command 1 (CONNECT) is served; req[3] is the address type: 1 for IPv4, 3 for a
    // length-prefixed name, 4 for IPv6.
    if (!read_exact(fd, req, 4) || req[0] != 5 || req[1] != 1) return;
    std::string host;
    if (req[3] == 1) {
      unsigned char a[4];
      if (!read_exact(fd, a, 4)) return;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, a, text, sizeof text);
      host = text;
    } else if (req[3] == 3) {
      unsigned char n = 0;
      if (!read_exact(fd, &n, 1)) return;
      host.resize(n);
      if (!read_exact(fd, host.data(), n)) return;
    } else if (req[3] == 4) {
      unsigned char a[16];
      if (!read_exact(fd, a, 16)) return;
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(AF_INET6, a, text, sizeof text);
      host = std::string("[") + text + "]";
    } else {
      return;
    }
    unsigned char port_bytes[2];
    if (!read_exact(fd, port_bytes, 2)) return;
    // The port is big-endian: bytes 0x01 0xBB give 443, so a name request gives "app.test:443".
    const std::string target = fmt::format("{}:{}", host, (port_bytes[0] << 8) | port_bytes[1]);
    record({"CONNECT", target, ""});
    const bool refuse = refuse_unmapped_ && !mapped_port(target);
    const std::string reply = refuse ? std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10)
                                     : std::string("\x05\x00\x00\x01\x7f\0\0\x01\0\0", 10);
    if (!write_all(fd, reply) || refuse) return;
    serve_tunnel(fd, target);
  });
}

std::string Socks5ProxyServer::url(std::string_view scheme) const {
  // The scheme defaults to "socks5h", which asks the client to pass host names to the proxy
  // unresolved.
  return fmt::format("{}://127.0.0.1:{}", scheme, port());
}

}  // namespace qz::testing
