// Loopback servers for the HTTP tests: a test certificate authority, HTTP and HTTPS servers
// (cpp-httplib), a server that answers with fixed raw bytes, a server that accepts and never
// answers, and an HTTP proxy and a SOCKS5 proxy that record the target each client asked for.
//
// Nothing here ever connects anywhere but 127.0.0.1: the proxies answer requests themselves
// ("<proxy>:<target>" as a text/plain body) and relay a tunnel only to a loopback port that
// the test mapped explicitly (map_target).
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace qz::testing {

// Unsets every proxy variable (both cases of HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY) for
// the object's lifetime, so the machine's environment cannot steer a test's requests.
class ScopedNoProxyEnv {
 public:
  ScopedNoProxyEnv();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// A certificate authority made with the openssl tool, and one server certificate it signed
// for the names "localhost", "app.test", "app.localhost" and the address 127.0.0.1. Made once
// per test program; the files live until the program ends.
struct TestCertificates {
  std::filesystem::path ca_pem;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  std::filesystem::path other_ca_pem;  // A second authority that signed nothing here.
  std::string ca_text() const;
};
const TestCertificates& test_certificates();

// A listening TCP socket on a loopback address whose connections each run `handler` on a
// thread of their own. The destructor stops accepting, shuts every open connection down and
// joins the threads.
class TcpServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit TcpServer(Handler handler, std::string address = "127.0.0.1");
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const;

 private:
  void accept_loop();

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<int> open_fds_;         // Guarded by mutex_.
  std::vector<std::thread> workers_;  // Guarded by mutex_.
  int accepted_ = 0;                  // Guarded by mutex_.
  bool stopping_ = false;             // Guarded by mutex_.
  std::thread acceptor_;
};

// Reads one HTTP request head (up to and including the blank line) and, when it announces a
// Content-Length, its body. Returns the bytes read; empty when the peer closed first.
std::string read_http_request(int fd);
// A TCP connection to 127.0.0.1:`port`; -1 when it is refused.
int connect_loopback(std::uint16_t port);
// Writes all bytes; false when the peer has gone.
bool write_all(int fd, std::string_view bytes);
// A complete "HTTP/1.1 200 OK" text/plain response that closes the connection.
std::string plain_response(std::string_view body, int status = 200);

// A chunked "HTTP/1.1 200 OK" reply whose head holds `head_lines` extra header lines and whose
// 5-byte body ("hello") is followed by `trailer_lines` trailer lines, each line `line_bytes`
// long with its line end ("X-Head-N: aaa...", "X-Trail-N: aaa..."); answers one request per
// connection, writing as it goes (the reply is never held whole) and stopping when the client
// goes.
class HeaderFloodServer {
 public:
  struct Shape {
    std::size_t head_lines = 0;
    std::size_t trailer_lines = 0;
    std::size_t line_bytes = 32;
    std::string trailer_prefix = "X-Trail-";  // Each trailer line starts with this, then N.
  };
  explicit HeaderFloodServer(Shape shape);
  std::uint16_t port() const { return server_->port(); }
  std::string url(std::string_view path = "/") const;

 private:
  Shape shape_;
  std::unique_ptr<TcpServer> server_;
};

// Answers every request with the same raw bytes, then closes; records each request's text.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string response);
  std::uint16_t port() const { return server_->port(); }
  std::string url(std::string_view path = "/") const;
  std::vector<std::string> requests() const;

 private:
  std::string response_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // Guarded by mutex_.
  std::unique_ptr<TcpServer> server_;
};

// Accepts connections and never sends a byte (it does not read either).
class SilentServer {
 public:
  SilentServer();
  std::uint16_t port() const { return server_.port(); }

 private:
  TcpServer server_;
};

// A cpp-httplib server on 127.0.0.1 (or another loopback address), running on its own thread.
class HttpServer {
 public:
  explicit HttpServer(std::string address = "127.0.0.1");
  // An HTTPS server with the test authority's server certificate.
  static std::unique_ptr<HttpServer> https();
  ~HttpServer();

  httplib::Server& routes() { return *server_; }
  // Starts listening; call after the routes are set.
  void start();
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;

  // For a route handler: waits until the server is being destroyed (or a minute passes), so a
  // response can stall far longer than any client time-out without holding up the test's end.
  void stall_until_stopped();

 private:
  HttpServer(std::unique_ptr<httplib::Server> server, std::string scheme, std::string address);
  std::mutex stall_mutex_;
  std::condition_variable stall_released_;
  bool stopping_ = false;  // Guarded by stall_mutex_.
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Reads each connection's TLS ClientHello, records the server name it asks for (SNI; "" when
// none) and closes the connection: the client's handshake fails after the name was seen.
class TlsHelloRecorder {
 public:
  TlsHelloRecorder();
  std::uint16_t port() const { return server_->port(); }
  std::vector<std::string> server_names() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;  // Guarded by mutex_.
  std::unique_ptr<TcpServer> server_;
};

// What a proxy was asked for.
struct ProxyHit {
  std::string kind;    // "CONNECT" (a tunnel) or "GET"/"POST"/... (a forwarded request).
  std::string target;  // "host:port" for tunnels, the absolute URL for forwarded requests.
  std::string head;    // The forwarded request's head as received ("" for tunnels).
};

// Shared behaviour of the two proxies.
class RecordingProxy {
 public:
  virtual ~RecordingProxy() = default;
  std::uint16_t port() const { return server_->port(); }
  std::vector<ProxyHit> hits() const;
  // Tunnels to `target` ("host:port" as the client names it) are relayed to 127.0.0.1:`port`.
  void map_target(std::string target, std::uint16_t port);
  // Tunnels to targets that are not mapped are refused instead of answered.
  void refuse_unmapped(bool refuse) { refuse_unmapped_ = refuse; }

 protected:
  explicit RecordingProxy(std::string name) : name_(std::move(name)) {}
  void record(ProxyHit hit);
  std::optional<std::uint16_t> mapped_port(const std::string& target) const;
  // After a tunnel is set up: relay it when mapped, otherwise answer one request itself.
  void serve_tunnel(int fd, const std::string& target);

  std::string name_;
  bool refuse_unmapped_ = false;
  mutable std::mutex mutex_;
  std::vector<ProxyHit> hits_;                   // Guarded by mutex_.
  std::map<std::string, std::uint16_t> mapped_;  // Guarded by mutex_.
  std::unique_ptr<TcpServer> server_;
};

// An HTTP proxy: CONNECT tunnels and forwarded absolute-URL requests, answered with
// "http-proxy:<target>".
class HttpProxyServer : public RecordingProxy {
 public:
  HttpProxyServer();
  std::string url() const;
};

// A SOCKS5 proxy without authentication, answered with "socks5-proxy:<target>".
class Socks5ProxyServer : public RecordingProxy {
 public:
  Socks5ProxyServer();
  std::string url(std::string_view scheme = "socks5h") const;
};

}  // namespace qz::testing
