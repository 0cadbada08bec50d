// An HTTP/1.1 client over libcurl's easy interface, shared by everything in the application
// that speaks HTTP: the page's relay, the controller client, the speed tests and the update
// download.
//
//   qz::http::ClientOptions options;
//   options.user_agent = "Orvane/1.0";
//   options.total_timeout_ms = 5000;
//   auto client = qz::http::Client::create(options);     // proxy and PEM checked here
//   if (!client) return fail(client.error().message);
//   auto reply = client->send({.method = "GET", .url = "https://example.org/"});
//
// What the client guarantees:
// - Only the http and https protocols are spoken, for the request and for every redirect;
//   file://, ftp:// and libcurl's other protocols fail the request (a URL handed in from
//   outside never reads a local file).
// - The method text is sent unchanged (any HTTP token, lower case included); header names are
//   sent in lower case, appended in the order given, never replacing one another; no
//   Content-Type or Expect header is added; a body is sent as given; no content encoding is
//   asked for or undone.
// - Time-outs are taken literally: a time-out of 0 ms fails at once.
// - send() holds at most Request::max_body_bytes (by default kDefaultMaxBodyBytes) of a body in
//   memory: a larger one fails the request as soon as its Content-Length or its bytes show it.
// - The header lines of one response, its head and the trailers of a chunked body together,
//   are held to kMaxHeaderLines lines and kMaxHeaderBytes bytes: more fails the request with a
//   kRead error ("response headers exceed the limit of 256 KiB", "... of 2000 lines"), for
//   send() and stream() alike.
// - Proxies: see ProxySetting. In kEnvironment mode the variables HTTP_PROXY/http_proxy,
//   HTTPS_PROXY/https_proxy, ALL_PROXY/all_proxy and NO_PROXY/no_proxy apply (upper case
//   first), chosen by the request URL's scheme.
// - A Client is thread-safe: any number of send()/stream() calls may run at once; they share
//   the client's connection cache.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace qz::http {

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};
using HeaderList = std::vector<Header>;

enum class ErrorKind {
  kInvalidProxy,        // Client::create: the proxy text cannot be used.
  kInvalidCertificate,  // Client::create: no certificate could be read from extra_root_pem.
  kInit,                // Client::create: libcurl could not be set up.
  kInvalidMethod,       // The method is not an HTTP token.
  kInvalidHeaderName,
  kInvalidHeaderValue,
  kSend,  // Before the final response head arrived: URL, connect, TLS, proxy, time-out,
          // redirect limit.
  kRead,  // After the final response head: the body could not be read (time-out included).
};

// An error with its own text and the texts of its causes, outermost first.
struct Error {
  ErrorKind kind = ErrorKind::kSend;
  std::string message;
  std::vector<std::string> causes;
  bool timed_out = false;  // A time-out (the client's or the request's) ended the exchange.
};

// The error's text, then " | caused by: " and each cause in turn.
std::string format_error_chain(const Error& error);

enum class ProxyMode {
  kEnvironment,  // The standard proxy variables apply (see the file comment).
  kNone,         // No proxy at all; the environment is ignored.
  kExplicit,     // `url` for every request, http and https alike.
};

struct ProxySetting {
  ProxyMode mode = ProxyMode::kEnvironment;
  // For kExplicit: a proxy URL of the scheme http, https, socks4, socks4a, socks5 or socks5h;
  // a text that is not a URL with a host is read as an HTTP proxy written without "http://".
  // Without a port: 80 for http, 443 for https, 1080 for the SOCKS schemes.
  std::string url;
};

// Connections to `host` on `port` go to `address` on `address_port` instead (a literal IPv4
// or IPv6 address, without brackets). TLS server name, certificate check and Host header keep
// `host`. Through a proxy, the proxy is asked for (address, address_port).
struct PinnedAddress {
  std::string host;
  std::uint16_t port = 0;  // 0: every port of `host`.
  std::string address;
  std::uint16_t address_port = 0;  // 0: the port the request itself goes to.
};

// What send() reads into memory of one body unless the request says otherwise: far above any
// subscription or panel answer, far below what a server streaming until the time-out could
// make the process hold. Streamed bodies have no limit of their own.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{64} << 20;

// The most header lines, and bytes of them (line ends included), that one response may bring,
// its status line, head and trailers counted together. The bytes are a browser's bound on a
// head; real replies, cookies and all, bring a few dozen lines and a few KiB. Both keep what a
// hostile server can make the process hold small (libcurl itself bounds the head, not the
// trailers).
inline constexpr std::size_t kMaxHeaderLines = 2000;
inline constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t{256} << 10;

struct ClientOptions {
  std::string user_agent;
  // Redirects followed per request; 0 turns them off (a 3xx response is then returned as is).
  // One more redirect than this fails the request.
  std::uint32_t max_redirects = 10;
  // Redirects may lead to https URLs only; one to an http URL fails the request.
  bool https_redirects_only = false;
  std::optional<std::uint64_t> connect_timeout_ms;  // Absent: libcurl's default.
  std::optional<std::uint64_t> total_timeout_ms;    // The whole exchange, body included.
  ProxySetting proxy;
  bool verify_certificates = true;  // Also covers an https proxy.
  // Extra trusted roots in PEM form, added to the system's public roots. Empty: none.
  std::string extra_root_pem;
  std::optional<PinnedAddress> pinned;
};

// A request body produced on demand: each call returns the next chunk, nullopt at the end.
// The length is not announced, so the body goes out in chunked transfer encoding. Called on
// the sending thread while the request is written; empty chunks are skipped.
using BodySource = std::function<std::optional<std::string>()>;

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // Sent as is when present.
  BodySource body_source;           // Used when set and `body` is absent.
  // Bounds this whole exchange in place of the client's total time-out.
  std::optional<std::uint64_t> timeout_ms;
  // The most body bytes taken in: a final response that announces more in its Content-Length
  // or sends more ends the exchange at once with a kRead error ("response body exceeds the
  // limit of 64 MiB"). Absent: kDefaultMaxBodyBytes for send(), no limit for stream().
  std::optional<std::uint64_t> max_body_bytes;
};

struct ResponseHead {
  std::uint16_t status = 0;
  HeaderList headers;  // In the order received; names as received; values with the
                       // surrounding blanks removed, bytes kept.
};

struct Response {
  std::uint16_t status = 0;
  HeaderList headers;
  std::string body;  // The raw bytes.
};

// Called once with the final response head; return false to end the exchange there.
using HeadHandler = std::function<bool(const ResponseHead&)>;
// Called for each piece of the body as it arrives; return false to stop reading.
using ChunkHandler = std::function<bool(std::string_view)>;

class Client {
 public:
  // Checks the proxy text and the extra roots and prepares the connection cache. Errors:
  // kInvalidProxy, kInvalidCertificate (message: the PEM reader's text), kInit.
  static std::expected<Client, Error> create(ClientOptions options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  const ClientOptions& options() const;

  // Sends the request and reads the whole body, up to the request's max_body_bytes (by default
  // kDefaultMaxBodyBytes). Blocks. Every status is a response.
  std::expected<Response, Error> send(const Request& request) const;

  // Sends the request and streams the body into `on_chunk`. Stopping early through either
  // handler is not an error. Returns the final head. Blocks.
  std::expected<ResponseHead, Error> stream(const Request& request, const HeadHandler& on_head,
                                            const ChunkHandler& on_chunk) const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  // stream() with the body limit that applies (none when absent).
  std::expected<ResponseHead, Error> exchange(const Request& request, const HeadHandler& on_head,
                                              const ChunkHandler& on_chunk,
                                              std::optional<std::uint64_t> max_body_bytes) const;
  std::unique_ptr<Impl> impl_;
};

// Request checks with their texts ("invalid HTTP method", "invalid HTTP header name",
// "failed to parse header value"). A method and a header name are HTTP tokens; a header value
// holds no control character other than the tab (bytes above 0x7E pass).
Status check_method(std::string_view method);
Status check_header_name(std::string_view name);
Status check_header_value(std::string_view value);

// The proxy URL a ProxySetting::url text stands for, with its scheme and port written out
// ("127.0.0.1:8080" -> "http://127.0.0.1:8080"); the URL parser's text or "unknown proxy
// scheme" when it cannot be used.
Result<std::string> normalize_proxy_url(std::string_view text);

// The response headers for the page: names in lower case; a value that is not only visible
// ASCII, spaces and tabs becomes the empty text; the values of "set-cookie" are joined by a
// line feed, for any other name the last value wins.
std::map<std::string, std::string> collect_response_headers(const HeaderList& headers);

}  // namespace qz::http
