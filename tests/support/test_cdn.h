// A loopback stand-in for the CDN's speed-test endpoint and for an update download server,
// for tests and benchmarks. One TestCdn is one cpp-httplib server (HTTPS by default, signed by
// the test certificate authority of loopback_servers.h) on one loopback address:
//
//   qz::testing::TestCdn cdn;                                  // https://127.0.0.1:<port>
//   cdn.set_behaviour({.headers = {{"cf-ray", "8f00aa11bb22cc33-SJC"}}});
//   ScopedEnv host("QZ_TEST_SPEED_TEST_HOST", cdn.host_port());
//   ScopedEnv ca("QZ_TEST_EXTRA_CA_FILE", test_certificates().ca_pem.string());
//   ... run the code under test ...
//   EXPECT_EQ(cdn.requests().at(0).query.at("bytes"), "1000");
//
// Routes:
// - GET "/__down?bytes=N": N zero bytes ("application/octet-stream"); no or an unreadable
//   "bytes" gives 0 bytes.
// - POST "/__up": reads and counts the whole body, whatever its length or transfer encoding,
//   then answers "ok" (text/plain). The body is always read to its end, also when the
//   behaviour's status is not 2xx, so a client still sending is never cut off.
// - GET of a path given to set_file(): that file's bytes (the update server); of a path given
//   to set_redirect(): a 302 to the location.
// - Anything else: 404.
//
// The behaviour (CdnBehaviour) applies to every answer of the three routes above: the status
// (a body of the announced kind is still sent with it), extra headers, a delay before the
// head, a delay before each body chunk, a short body (Content-Length announced in full, then
// the connection is closed after fewer bytes), an endless body, and whether Content-Length is
// sent at all (without it the body goes out in chunked encoding); for "/__down" a cap on the
// bytes served, for "/__up" a delay before the body is read.
//
// The server certificate names "localhost", "app.test", "app.localhost" and 127.0.0.1; on
// another loopback address reach the server with one of those names pinned to the address.
//
// Binding: any 127.x.y.z address (all route to the loopback interface on Linux) and a fixed
// port or, with port 0, a free one. start_group() puts several servers on one port number, as
// a scan over several addresses of one port needs.
//
// The destructor ends every body that is still being sent (endless or slow ones included) and
// joins the server's threads.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qz::testing {

struct CdnBehaviour {
  int status = 200;
  // Sent with every answer, in this order (a name may repeat), e.g. {"cf-ray", "...-SJC"},
  // {"colo", "lax"}, {"cf-meta-colo", "NRT"}.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds head_delay{0};   // Before the response head (after the request).
  std::chrono::milliseconds chunk_delay{0};  // Before each body chunk.
  std::size_t chunk_size = 256 * 1024;       // Bytes per body chunk.
  // The body is cut after this many bytes: the full Content-Length is announced, these bytes
  // are sent and the connection is closed (a server that lies about the length).
  std::optional<std::uint64_t> short_after;
  // "/__down" serves at most this many bytes, whatever "bytes" asks for, and says so in its
  // Content-Length (a server that honestly sends less than asked).
  std::optional<std::uint64_t> body_limit;
  // "/__up" waits this long before it starts reading the body (a slow reader: the client's
  // sending stalls once the socket buffers are full).
  std::chrono::milliseconds read_delay{0};
  // The body never ends (no Content-Length, chunked); "bytes" and files are ignored.
  bool endless = false;
  // false: no Content-Length; the body goes out in chunked transfer encoding.
  bool send_content_length = true;
};

// One request as the server read it. Recorded when the request head arrives; body_bytes of an
// upload is filled in when its body has been read.
struct CdnRequest {
  std::string method;
  std::string path;                                 // Without the query.
  std::map<std::string, std::string> query;         // Decoded; the last value of a repeated key.
  std::multimap<std::string, std::string> headers;  // Names in lower case.
  std::string remote_address;
  std::uint64_t body_bytes = 0;
  bool body_complete = false;  // The upload's body was read to its end.

  // The first value of the header `name` (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

class TestCdn {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port.
    bool tls = true;         // false: plain HTTP.
  };

  // Starts listening; aborts the program when the address and port cannot be bound.
  TestCdn();
  explicit TestCdn(Options options);
  // nullptr when the address and port cannot be bound (for example, the port is taken).
  static std::unique_ptr<TestCdn> try_start(Options options);
  // One server per address, all on the same port (a free one); tls as given.
  static std::vector<std::unique_ptr<TestCdn>> start_group(
      const std::vector<std::string>& addresses, bool tls = true);
  ~TestCdn();
  TestCdn(const TestCdn&) = delete;
  TestCdn& operator=(const TestCdn&) = delete;

  const std::string& address() const { return options_.address; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the form QZ_TEST_SPEED_TEST_HOST takes.
  std::string host_port() const;
  // "https://127.0.0.1:<port><path>" (http:// for a plain server).
  std::string url(std::string_view path = "/") const;

  // Replaces the behaviour; requests that arrive afterwards follow the new one.
  void set_behaviour(CdnBehaviour behaviour);
  CdnBehaviour behaviour() const;
  // Serves `content` at `path` ("/files/app.dmg") to GET requests.
  void set_file(std::string path, std::string content);
  // Answers GET requests for `path` with a 302 redirect to `location` (behaviour ignored).
  void set_redirect(std::string path, std::string location);

  std::vector<CdnRequest> requests() const;
  // Body bytes written to clients, all responses together.
  std::uint64_t bytes_sent() const { return bytes_sent_.load(); }
  // Bytes of upload bodies read, all requests together.
  std::uint64_t bytes_received() const { return bytes_received_.load(); }
  // Responses whose body is being written now.
  int active_bodies() const { return active_bodies_.load(); }
  // Waits until no body is being written (a client that went away ends its body) or the
  // time-out passes; true when none is.
  bool wait_no_active_bodies(std::chrono::milliseconds timeout) const;

 private:
  TestCdn(Options options, bool abort_on_failure);
  bool bind_and_listen();
  void install_routes();
  // Sleeps for `delay` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds delay) const;
  std::size_t record(const httplib::Request& req);
  void answer_body(httplib::Response& res, std::shared_ptr<const std::string> content,
                   std::uint64_t length, const CdnBehaviour& behaviour);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<int> active_bodies_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;                          // Stop requests and body ends.
  CdnBehaviour behaviour_;                                           // Guarded by mutex_.
  std::map<std::string, std::shared_ptr<const std::string>> files_;  // Guarded by mutex_.
  std::map<std::string, std::string> redirects_;                     // Guarded by mutex_.
  std::vector<CdnRequest> requests_;                                 // Guarded by mutex_.
};

}  // namespace qz::testing
