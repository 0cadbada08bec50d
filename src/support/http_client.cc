#include "support/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/text.h"
#include "support/url.h"

namespace qz::http {
namespace {

constexpr std::string_view kCausedBy = " | caused by: ";
constexpr std::string_view kInvalidMethod = "invalid HTTP method";
constexpr std::string_view kInvalidHeaderName = "invalid HTTP header name";
constexpr std::string_view kInvalidHeaderValue = "failed to parse header value";
constexpr std::string_view kUnknownProxyScheme = "unknown proxy scheme";
constexpr std::string_view kNoCertificate = "no certificate found";
constexpr std::string_view kInvalidUrl = "invalid URL";
constexpr std::string_view kUrlWithoutHost = "URL has no host";
constexpr std::string_view kZeroTimeout = "time-out of 0 ms";
constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kHttpsOnly = "https";
constexpr std::string_view kBodyTooLarge = "response body exceeds the limit of {}";
constexpr std::string_view kHeadersTooLarge = "response headers exceed the limit of {}";
// An announced length is reserved only up to this; a longer body grows as it arrives, so a
// false Content-Length cannot make us allocate a large block up front.
constexpr std::uint64_t kMaxBodyReserve = std::uint64_t{4} << 20;

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_visible_ascii_value(std::string_view value) {
  for (unsigned char c : value) {
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = get_env(name)) return value;
  }
  return std::nullopt;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_http_proxy_scheme(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

long clamp_ms(std::uint64_t ms) {
  return ms > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(ms);
}

// The largest Content-Length of the head (digits only; one too long to count is the largest
// number); nothing when the head announces none.
std::optional<std::uint64_t> announced_length(const HeaderList& headers) {
  std::optional<std::uint64_t> out;
  for (const Header& header : headers) {
    if (!ascii_iequals(header.name, "content-length") || header.value.empty()) continue;
    std::uint64_t length = 0;
    const char* end = header.value.data() + header.value.size();
    const auto [stop, ec] = std::from_chars(header.value.data(), end, length);
    if (stop != end) continue;  // Not digits only.
    if (ec == std::errc::result_out_of_range) length = UINT64_MAX;
    out = std::max(out.value_or(0), length);
  }
  return out;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

std::string format_error_chain(const Error& error) {
  std::string out = error.message;
  for (const std::string& cause : error.causes) {
    out += kCausedBy;
    out += cause;
  }
  return out;
}

Status check_method(std::string_view method) {
  if (!is_token(method)) return fail(std::string(kInvalidMethod));
  return {};
}

Status check_header_name(std::string_view name) {
  if (!is_token(name)) return fail(std::string(kInvalidHeaderName));
  return {};
}

Status check_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return fail(std::string(kInvalidHeaderValue));
  }
  return {};
}

Result<std::string> normalize_proxy_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !url->has_host()) url = parse_url("http://" + std::string(text));
  if (!url) return fail(url.error());
  std::uint16_t default_port = 0;
  if (url->scheme == "http") {
    default_port = 80;
  } else if (url->scheme == "https") {
    default_port = 443;
  } else if (url->scheme == "socks4" || url->scheme == "socks4a" || url->scheme == "socks5" ||
             url->scheme == "socks5h") {
    default_port = 1080;
  } else {
    return fail(std::string(kUnknownProxyScheme));
  }
  std::string out = url->scheme + "://";
  if (!url->username.empty() || !url->password.empty()) {
    out += url->username;
    if (!url->password.empty()) out += ":" + url->password;
    out += "@";
  }
  out += url->host;
  out += fmt::format(":{}", url->port.value_or(default_port));
  return out;
}

std::map<std::string, std::string> collect_response_headers(const HeaderList& headers) {
  std::map<std::string, std::string> out;
  for (const Header& header : headers) {
    std::string name = ascii_lower(header.name);
    std::string value = is_visible_ascii_value(header.value) ? header.value : std::string();
    if (name == "set-cookie") {
      auto [it, inserted] = out.try_emplace(name, value);
      if (!inserted) it->second += "\n" + value;
    } else {
      out[name] = std::move(value);
    }
  }
  return out;
}

// ---- Client ---------------------------------------------------------------------------

struct Client::Impl {
  ClientOptions options;
  std::optional<std::string> explicit_proxy;  // Normalised; set for ProxyMode::kExplicit.
  std::vector<X509*> extra_roots;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
    for (X509* cert : extra_roots) X509_free(cert);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }
  static CURLcode add_roots(CURL*, void* ssl_ctx, void* user) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* cert : static_cast<Impl*>(user)->extra_roots) X509_STORE_add_cert(store, cert);
    // A root that is already in the store is no failure; keep the queue clean for libcurl.
    ERR_clear_error();
    return CURLE_OK;
  }
};

namespace {

Result<std::vector<X509*>> read_pem_certificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return fail("out of memory");
  std::vector<X509*> certs;
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  const unsigned long err = ERR_peek_last_error();
  BIO_free(bio);
  ERR_clear_error();
  if (!certs.empty()) return certs;
  const char* reason = err != 0 ? ERR_reason_error_string(err) : nullptr;
  return fail(reason != nullptr ? std::string(reason) : std::string(kNoCertificate));
}

// State of one exchange, shared with libcurl's callbacks.
struct Transfer {
  bool follow = false;
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  ResponseHead head;  // The head being received.
  bool has_location = false;
  bool head_delivered = false;  // The final head went to on_head.
  bool stopped = false;         // A handler asked to stop.
  const BodySource* source = nullptr;
  std::string pending;  // Unsent rest of the last chunk of `source`.
  std::size_t pending_at = 0;
  std::optional<std::uint64_t> body_limit;
  bool expects_body = true;      // false for the answer to HEAD.
  std::uint64_t body_bytes = 0;  // Taken in so far; never above body_limit.
  bool too_large = false;        // The body passed (or announced more than) body_limit.
  // Header lines of the response being received (its head and the trailers after a chunked
  // body), counted from its status line; past kMaxHeaderLines or kMaxHeaderBytes the exchange
  // ends (headers_too_large).
  std::size_t header_lines = 0;
  std::uint64_t header_bytes = 0;
  bool headers_too_large = false;

  bool deliver_head() {
    head_delivered = true;
    if (on_head != nullptr && *on_head && !(*on_head)(head)) {
      stopped = true;
      return false;
    }
    if (body_limit && expects_body && head.status != 204 && head.status != 304) {
      if (announced_length(head.headers).value_or(0) > *body_limit) {
        too_large = true;
        return false;
      }
    }
    return true;
  }

  // Counts `n` more body bytes; false (and too_large) when they pass the limit.
  bool take_body_bytes(std::size_t n) {
    if (body_limit && n > *body_limit - body_bytes) {
      too_large = true;
      return false;
    }
    body_bytes += n;
    return true;
  }
};

bool is_followed_redirect(const Transfer& t) {
  return t.follow && t.head.status >= 300 && t.head.status < 400 && t.head.status != 304 &&
         t.has_location;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // Once the final head is delivered, every further line is a trailer, whatever it starts with:
  // it neither starts a new head nor a new count.
  const bool status_line = !t.head_delivered && line.starts_with("HTTP/");
  if (status_line) {
    t.header_lines = 0;
    t.header_bytes = 0;
  }
  // libcurl bounds each line and the head, but not the trailers of a chunked body: every line
  // is counted here, so neither can make the process hold more than the bound.
  ++t.header_lines;
  t.header_bytes += n;
  if (t.header_lines > kMaxHeaderLines || t.header_bytes > kMaxHeaderBytes) {
    t.headers_too_large = true;
    return 0;
  }
  if (status_line) {
    t.head = ResponseHead{};
    t.has_location = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::uint16_t status = 0;
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = static_cast<std::uint16_t>(status * 10 + (line[i] - '0'));
      }
      t.head.status = status;
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of one head: informational and followed redirect heads are not the answer.
    if (t.head.status < 200 || is_followed_redirect(t)) return n;
    if (t.head_delivered) return n;
    return t.deliver_head() ? n : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.empty()) {
    // A folded continuation line belongs to the previous value.
    std::string_view more = trim_blanks(line);
    if (!more.empty()) {
      Header& last = t.head.headers.back();
      last.value += " ";
      last.value += more;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  Header header{std::string(trim_blanks(line.substr(0, colon))),
                std::string(trim_blanks(line.substr(colon + 1)))};
  if (ascii_iequals(header.name, "location")) t.has_location = true;
  t.head.headers.push_back(std::move(header));
  return n;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.head_delivered && !t.deliver_head()) return 0;
  if (!t.take_body_bytes(n)) return 0;
  if (t.on_chunk != nullptr && *t.on_chunk && !(*t.on_chunk)(std::string_view(data, n))) {
    t.stopped = true;
    return 0;
  }
  return n;
}

std::size_t on_body_request(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t room = size * count;
  while (t.pending_at >= t.pending.size()) {
    std::optional<std::string> next = (*t.source)();
    if (!next) return 0;  // The end of the body.
    t.pending = std::move(*next);
    t.pending_at = 0;
  }
  const std::size_t n = std::min(room, t.pending.size() - t.pending_at);
  std::memcpy(buffer, t.pending.data() + t.pending_at, n);
  t.pending_at += n;
  return n;
}

// libcurl opens its connections without close-on-exec; they are opened here instead, so that no
// program the application starts can inherit a connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
#ifdef SOCK_CLOEXEC
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Error make_error(ErrorKind kind, std::string message, std::string cause = {}) {
  Error e{kind, std::move(message), {}};
  if (!cause.empty() && cause != e.message) e.causes.push_back(std::move(cause));
  return e;
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

std::expected<Client, Error> Client::create(ClientOptions options) {
  global_init();
  auto impl = std::make_unique<Impl>();
  if (options.proxy.mode == ProxyMode::kExplicit) {
    auto proxy = normalize_proxy_url(options.proxy.url);
    if (!proxy) return std::unexpected(make_error(ErrorKind::kInvalidProxy, proxy.error()));
    impl->explicit_proxy = std::move(*proxy);
  }
  if (!options.extra_root_pem.empty()) {
    auto roots = read_pem_certificates(options.extra_root_pem);
    if (!roots) return std::unexpected(make_error(ErrorKind::kInvalidCertificate, roots.error()));
    impl->extra_roots = std::move(*roots);
  }
  impl->share = curl_share_init();
  if (impl->share == nullptr) {
    return std::unexpected(make_error(ErrorKind::kInit, curl_share_strerror(CURLSHE_NOMEM)));
  }
  CURLSH* share = impl->share;
  CURLSHcode sc = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  if (sc == CURLSHE_OK) sc = curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  if (sc == CURLSHE_OK) sc = curl_share_setopt(share, CURLSHOPT_USERDATA, impl.get());
  if (sc == CURLSHE_OK) sc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  if (sc == CURLSHE_OK) sc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (sc == CURLSHE_OK) sc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (sc != CURLSHE_OK)
    return std::unexpected(make_error(ErrorKind::kInit, curl_share_strerror(sc)));
  impl->options = std::move(options);
  return Client(std::move(impl));
}

std::expected<Response, Error> Client::send(const Request& request) const {
  Response response;
  HeadHandler on_head = [&](const ResponseHead& head) {
    response.status = head.status;
    response.headers = head.headers;
    // Growing a body by doubling copies it several times; an announced length is reserved up
    // to a bound (a longer one must first arrive).
    if (auto length = announced_length(head.headers)) {
      response.body.reserve(static_cast<std::size_t>(std::min(*length, kMaxBodyReserve)));
    }
    return true;
  };
  ChunkHandler on_chunk = [&](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };
  auto head =
      exchange(request, on_head, on_chunk, request.max_body_bytes.value_or(kDefaultMaxBodyBytes));
  if (!head) return std::unexpected(std::move(head.error()));
  response.status = head->status;
  response.headers = std::move(head->headers);
  return response;
}

std::expected<ResponseHead, Error> Client::stream(const Request& request,
                                                  const HeadHandler& on_head,
                                                  const ChunkHandler& on_chunk) const {
  return exchange(request, on_head, on_chunk, request.max_body_bytes);
}

std::expected<ResponseHead, Error> Client::exchange(
    const Request& request, const HeadHandler& on_head, const ChunkHandler& on_chunk,
    std::optional<std::uint64_t> max_body_bytes) const {
  const ClientOptions& o = impl_->options;
  if (auto ok = check_method(request.method); !ok) {
    return std::unexpected(make_error(ErrorKind::kInvalidMethod, ok.error()));
  }
  curl_slist* raw_headers = nullptr;
  bool has_content_type = false;
  bool has_expect = false;
  for (const Header& header : request.headers) {
    if (auto ok = check_header_name(header.name); !ok) {
      curl_slist_free_all(raw_headers);
      return std::unexpected(make_error(ErrorKind::kInvalidHeaderName, ok.error()));
    }
    if (auto ok = check_header_value(header.value); !ok) {
      curl_slist_free_all(raw_headers);
      return std::unexpected(make_error(ErrorKind::kInvalidHeaderValue, ok.error()));
    }
    const std::string name = ascii_lower(header.name);
    has_content_type = has_content_type || name == "content-type";
    has_expect = has_expect || name == "expect";
    // "name;" is libcurl's way to send a header with an empty value ("name:" would remove it).
    const std::string line = header.value.empty() ? name + ";" : name + ": " + header.value;
    raw_headers = curl_slist_append(raw_headers, line.c_str());
  }
  // libcurl would add these on its own for a body; the caller's headers are all that go out.
  if (!has_content_type) raw_headers = curl_slist_append(raw_headers, "Content-Type:");
  if (!has_expect) raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_headers);

  auto url = parse_url(request.url);
  if (!url)
    return std::unexpected(make_error(ErrorKind::kSend, std::string(kInvalidUrl), url.error()));
  if (!url->has_host()) {
    return std::unexpected(make_error(ErrorKind::kSend, std::string(kUrlWithoutHost)));
  }
  const std::optional<std::uint64_t> total_timeout_ms =
      request.timeout_ms ? request.timeout_ms : o.total_timeout_ms;
  if ((o.connect_timeout_ms && *o.connect_timeout_ms == 0) ||
      (total_timeout_ms && *total_timeout_ms == 0)) {
    Error error = make_error(ErrorKind::kSend, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                             std::string(kZeroTimeout));
    error.timed_out = true;
    return std::unexpected(std::move(error));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy)
    return std::unexpected(make_error(ErrorKind::kSend, curl_easy_strerror(CURLE_FAILED_INIT)));
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.follow = o.max_redirects > 0;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  t.body_limit = max_body_bytes;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   o.https_redirects_only ? kHttpsOnly : kAllowedProtocols);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (!o.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  if (o.connect_timeout_ms) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*o.connect_timeout_ms));
  }
  if (total_timeout_ms) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(*total_timeout_ms));

  // The proxy is always set explicitly, so libcurl never reads the environment itself (it
  // knows only the lower-case http_proxy).
  std::string proxy;
  std::string no_proxy;
  switch (o.proxy.mode) {
    case ProxyMode::kNone:
      break;
    case ProxyMode::kExplicit:
      proxy = *impl_->explicit_proxy;
      break;
    case ProxyMode::kEnvironment: {
      const bool https = url->scheme == "https";
      auto from_env = https ? first_env({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
                            : first_env({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
      if (from_env) {
        // An unusable value is ignored, as if the variable were not set.
        if (auto normalized = normalize_proxy_url(*from_env)) proxy = std::move(*normalized);
      }
      no_proxy = first_env({"NO_PROXY", "no_proxy"}).value_or("");
      break;
    }
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  const long verify = o.verify_certificates ? 1L : 0L;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.verify_certificates ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, o.verify_certificates ? 2L : 0L);
  if (!impl_->extra_roots.empty()) {
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::add_roots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_.get());
  }

  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  if (o.pinned) {
    const bool v6 = o.pinned->address.find(':') != std::string::npos;
    // An empty port in libcurl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" means any port
    // on the left and the request's own port on the right.
    auto port_text = [](std::uint16_t port) {
      return port == 0 ? std::string() : fmt::format("{}", port);
    };
    const std::string target = fmt::format("{}:{}:{}:{}", o.pinned->host, port_text(o.pinned->port),
                                           v6 ? "[" + o.pinned->address + "]" : o.pinned->address,
                                           port_text(o.pinned->address_port));
    connect_to.reset(curl_slist_append(nullptr, target.c_str()));
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    // Through an HTTP proxy the address can only be named in a CONNECT request.
    if (is_http_proxy_scheme(proxy)) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }

  // The method and the body.
  const bool has_body = request.body.has_value() || static_cast<bool>(request.body_source);
  if (has_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
    } else {
      t.source = &request.body_source;
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_body_request);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
    }
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    t.expects_body = false;
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_bytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped)) {
    if (!t.head_delivered) {
      if (t.head.status == 0) {
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        t.head.status = static_cast<std::uint16_t>(code);
      }
      t.deliver_head();
    }
    if (!t.too_large) return std::move(t.head);
  }
  if (t.too_large) {
    return std::unexpected(
        make_error(ErrorKind::kRead, fmt::format(kBodyTooLarge, size_text(*t.body_limit))));
  }
  if (t.headers_too_large) {
    const std::string bound = t.header_lines > kMaxHeaderLines
                                  ? fmt::format("{} lines", kMaxHeaderLines)
                                  : fmt::format("{} KiB", kMaxHeaderBytes >> 10);
    return std::unexpected(make_error(ErrorKind::kRead, fmt::format(kHeadersTooLarge, bound)));
  }
  Error error = make_error(t.head_delivered ? ErrorKind::kRead : ErrorKind::kSend,
                           curl_easy_strerror(rc), error_buffer);
  error.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  return std::unexpected(std::move(error));
}

}  // namespace qz::http
