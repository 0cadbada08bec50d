/*
 * Serves the controller HTTP API for the test core over accepted sockets. serve_connection reads
 * HTTP/1.1 requests one by one from a connection, including chunked or length-delimited bodies. It
 * records each request, and then either applies a configured fault or passes the request to Api.
 * Api routes on the decoded path segments to handlers that read or change the core's model,
 * tracker and switches. The reply is serialized and sent, and the connection stays open until the
 * client asks to close or the socket ends. serve_controller hands this loop to an AcceptLoop
 * holding a reference to the core, so the core must outlive that loop.
 */
#include "controller.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <filesystem>
#include <thread>

#include "core_log.h"
#include "net.h"
#include "probe.h"
#include "recorder.h"
#include "text.h"

namespace qz::testcore {
namespace {

// Checked only before each further read, so a head may reach this size plus one 8192-byte read
// before the request is dropped.
constexpr std::size_t kMaxHead = 64 * 1024;

struct Request {
  std::string method;
  std::string path;                                          // Raw, as sent.
  std::string query;                                         // Raw, without the "?".
  // Because names are lower-cased here, header() lookups must use lower-case names.
  std::vector<std::pair<std::string, std::string>> headers;  // Names lower-cased.
  std::string body;
  // Set when the client asked for the connection to end after this reply.
  bool close = false;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

struct Reply {
  // An empty content_type leaves out the Content-Type header.
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string allow;  // For 405.
};

Reply json_reply(int status, const Json& value) { return {status, go_json(value)}; }
Reply message(int status, std::string_view text) {
  return json_reply(status, Json{{"message", text}});
}
// An empty content type plus status 204 means neither Content-Type nor Content-Length is written.
Reply no_content() { return {204, "", ""}; }
Reply not_found_page() { return {404, "404 page not found\n", "text/plain; charset=utf-8"}; }
// There is no body and no type, but a Content-Length: 0 is still sent because the status is not
// 204.
Reply method_not_allowed(std::string allow) { return {405, "", "", std::move(allow)}; }

// Any status without a case here goes out as "Unknown", so a new status needs its own case.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
  }
  return "Unknown";
}

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

std::string serialize(const Reply& reply) {
  // For example, not_found_page() becomes "HTTP/1.1 404 Not Found", plus Content-Type, nosniff,
  // Date and "Content-Length: 19", followed by its 19-byte body.
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  if (!reply.allow.empty()) out += "Allow: " + reply.allow + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  if (reply.status == 404) out += "X-Content-Type-Options: nosniff\r\n";
  out += "Date: " + http_date() + "\r\n";
  if (reply.status != 204) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  return out + "\r\n" + reply.body;
}

std::string trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus` also turns "+" into a blank (form encoding of a query).
std::string unescape(std::string_view text, bool plus) {
  // A "%" not followed by two hex digits is copied literally. With plus set, "a%2Fb+c" becomes
  // "a/b c".
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (plus && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string query_value(const std::string& query, std::string_view name) {
  std::size_t start = 0;
  // Using <= lets an empty pair after a trailing "&" still be examined. The first pair whose
  // decoded name matches wins. For "a=1&b=2" and the name b, "a=1" is skipped, start becomes 4,
  // and "2" is returned. An absent name and a name without "=" both give "".
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (unescape(pair.substr(0, eq), true) == name) {
      return eq == std::string::npos ? "" : unescape(pair.substr(eq + 1), true);
    }
    start = end + 1;
  }
  return "";
}

// Reads one request from `fd`; `buffer` keeps bytes of the next one. Nothing when the peer
// closed or sent something that is not a request.
std::optional<Request> read_request(int fd, std::string& buffer) {
  // Leftover bytes in buffer belong to the next request. Each fill appends one recv, and a closed
  // or failed socket ends the read with nothing.
  char chunk[8192];
  const auto fill = [&]() {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead || !fill()) return std::nullopt;
  }
  const std::string head = buffer.substr(0, head_end);
  // The 4 bytes of the blank line are dropped together with the head.
  buffer.erase(0, head_end + 4);

  Request req;
  const std::size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  // Splitting at the first and the last space makes the target everything in between. A line with
  // a single space has sp1 == sp2 and is rejected.
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = line.substr(sp2 + 1);
  const std::size_t q = target.find('?');
  req.path = target.substr(0, q);
  req.query = q == std::string::npos ? "" : target.substr(q + 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    const std::string header = head.substr(pos, next - pos);
    const std::size_t colon = header.find(':');
    // Header lines without a colon are ignored.
    if (colon != std::string::npos) {
      req.headers.emplace_back(lower(header.substr(0, colon)), trim_ows(header.substr(colon + 1)));
    }
    pos = next + 2;
  }
  const std::string connection = lower(req.header("connection").value_or(""));
  // HTTP/1.0 closes unless it asks for keep-alive, while HTTP/1.1 stays open unless it asks to
  // close.
  req.close = connection == "close" || (version == "HTTP/1.0" && connection != "keep-alive");

  const bool chunked = lower(req.header("transfer-encoding").value_or("")) == "chunked";
  const auto length_text = req.header("content-length");
  // 100 Continue is sent only when a body is actually expected, so a client that waits for it does
  // not stall.
  if ((chunked || (length_text && *length_text != "0")) &&
      lower(req.header("expect").value_or("")) == "100-continue") {
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  // Chunked encoding takes precedence over Content-Length when both are present.
  if (chunked) {
    for (;;) {
      std::size_t size_end;
      while ((size_end = buffer.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      // The size line is hex, so "1a" means 26 bytes. Each chunk is followed by CRLF, which is why
      // size + 2 bytes are awaited and dropped. The zero-size chunk ends the body.
      const std::size_t size = std::stoul(buffer.substr(0, size_end), nullptr, 16);
      buffer.erase(0, size_end + 2);
      while (buffer.size() < size + 2) {
        if (!fill()) return std::nullopt;
      }
      req.body += buffer.substr(0, size);
      buffer.erase(0, size + 2);
      if (size == 0) break;
    }
  } else if (length_text) {
    std::size_t length = 0;
    // Text that does not parse leaves the length at 0, which gives an empty body.
    std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
    while (buffer.size() < length) {
      if (!fill()) return std::nullopt;
    }
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
  }
  return req;
}

std::vector<std::string> path_segments(const std::string& raw_path) {
  std::vector<std::string> segments;
  std::string_view rest(raw_path);
  // For example, "/proxies/a%2Fb/delay" gives proxies, a/b, delay. "+" stays literal in paths.
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find('/', start), rest.size());
    segments.push_back(unescape(rest.substr(start, end - start), false));
    start = end + 1;
  }
  // A trailing slash is dropped, so "/proxies/" gives just proxies, and "/" gives no segments at
  // all.
  if (segments.size() > 1 && segments.back().empty()) segments.pop_back();
  if (segments.size() == 1 && segments.front().empty()) segments.clear();
  return segments;
}

// The JSON body as the real core's decoder sees it: nothing when it is not JSON at all.
std::optional<Json> parse_body(const std::string& body) {
  // Parsing without exceptions returns a discarded value instead of throwing. An empty body is not
  // JSON, so it gives nothing.
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Maps a request to a Reply. It holds a reference to the core and is built per connection.
class Api {
 public:
  explicit Api(Core& core) : core_(core) {}

  Reply handle(const Request& req) {
    const std::vector<std::string> s = path_segments(req.path);
    const std::string& m = req.method;
    // Routes mounted under a prefix check the secret before they look at the rest of the
    // path; the top-level routes answer 404 and 405 first.
    if (s.empty() || (s.size() == 1 && s[0] == "version")) {
      if (m != "GET") return method_not_allowed("GET");
      if (!authorized(req)) return unauthorized();
      if (s.empty()) return json_reply(200, Json{{"hello", "mihomo"}});
      return json_reply(200, Json{{"meta", true}, {"version", "v1.19.2"}});
    }
    static const std::vector<std::string> kMounted = {"configs", "proxies",     "group",
                                                      "rules",   "connections", "cache",
                                                      "dns",     "restart",     "upgrade"};
    const bool provider_mount =
        s[0] == "providers" && s.size() >= 2 && (s[1] == "proxies" || s[1] == "rules");
    // An unknown first segment gets the plain-text 404 before any authorization check. Mounted
    // routes without a handler below still require the secret and then answer 404.
    if (!provider_mount && std::find(kMounted.begin(), kMounted.end(), s[0]) == kMounted.end()) {
      return not_found_page();
    }
    if (!authorized(req)) return unauthorized();
    if (s[0] == "proxies") return proxies(req, s);
    if (s[0] == "connections") return connections(req, s);
    if (s[0] == "configs") return configs(req, s);
    if (provider_mount && s[1] == "proxies") return providers(req, s);
    return not_found_page();
  }

 private:
  bool authorized(const Request& req) const {
    // An empty secret turns authorization off entirely.
    if (core_.secret.empty()) return true;
    const std::string header = req.header("authorization").value_or("");
    const std::size_t space = header.find(' ');
    // The scheme must be exactly "Bearer", case-sensitive, followed by one space.
    if (space == std::string::npos || header.substr(0, space) != "Bearer") return false;
    const std::string token = header.substr(space + 1);
    // Constant-time comparison, as the real core does.
    unsigned diff = token.size() ^ core_.secret.size();
    for (std::size_t i = 0; i < token.size() && i < core_.secret.size(); ++i) {
      diff |= static_cast<unsigned char>(token[i]) ^ static_cast<unsigned char>(core_.secret[i]);
    }
    return diff == 0;
  }

  static Reply unauthorized() { return message(401, "Unauthorized"); }
  static Reply bad_request() { return message(400, "Body invalid"); }
  static Reply resource_not_found() { return message(404, "Resource not found"); }

  Reply proxies(const Request& req, const std::vector<std::string>& s) {
    const std::string& m = req.method;
    if (s.size() == 1) {
      if (m != "GET") return method_not_allowed("GET");
      return json_reply(200, core_.model->proxies_json());
    }
    const std::string& name = s[1];
    if (s.size() == 2) {
      // The 405 check comes before the existence check, so an unknown proxy with a wrong method
      // gets 405, not 404.
      if (m != "GET" && m != "PUT" && m != "DELETE") return method_not_allowed("GET, PUT, DELETE");
      if (!core_.model->has_proxy(name)) return resource_not_found();
      if (m == "GET") return json_reply(200, *core_.model->proxy_json(name));
      if (m == "DELETE") {
        return core_.model->unfix(name) == UnfixOutcome::kUnfixed ? no_content() : bad_request();
      }
      const auto body = parse_body(req.body);
      // A null body, or an object without "name", selects with an empty choice. A "name" that is
      // not a string, or any other JSON type, gives 400.
      if (!body || !(body->is_object() || body->is_null())) return bad_request();
      std::string choice;
      if (body->is_object() && body->contains("name")) {
        if (!(*body)["name"].is_string()) return bad_request();
        choice = (*body)["name"].get<std::string>();
      }
      switch (core_.model->select(name, choice)) {
        case SelectOutcome::kSelected:
          return no_content();
        case SelectOutcome::kNotFound:
          return resource_not_found();
        case SelectOutcome::kNotSelectable:
          return message(400, "Must be a Selector");
        case SelectOutcome::kNotMember:
          return message(400, "Selector update error: proxy not exist");
      }
    }
    if (s.size() == 3 && s[2] == "delay") {
      if (m != "GET") return method_not_allowed("GET");
      if (!core_.model->has_proxy(name)) return resource_not_found();
      return delay(req, name);
    }
    return not_found_page();
  }

  Reply delay(const Request& req, const std::string& name) {
    const std::string timeout_text = query_value(req.query, "timeout");
    int timeout = 0;
    const char* begin = timeout_text.data();
    // One leading "+" is accepted. The rest must be entirely digits within -32768 to 32767, so
    // "+500" gives 500, while "5s" or a missing timeout gives 400.
    if (!timeout_text.empty() && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, timeout_text.data() + timeout_text.size(), timeout);
    if (timeout_text.empty() || ec != std::errc() ||
        ptr != timeout_text.data() + timeout_text.size() || timeout < -32768 || timeout > 32767) {
      return bad_request();
    }
    const std::string url = query_value(req.query, "url");
    const DelayOutcome outcome =
        timeout <= 0 ? DelayOutcome(DelayTimeout{}) : measure_delay(url, timeout);
    if (const int* ms = std::get_if<int>(&outcome)) {
      core_.model->record_delay(name, url, *ms);
      return json_reply(200, Json{{"delay", *ms}});
    }
    // Every failed measurement records a delay of 0 before the error reply.
    core_.model->record_delay(name, url, 0);
    if (std::holds_alternative<DelayTimeout>(outcome)) return message(504, "Timeout");
    return message(503, "An error occurred in the delay test");
  }

  Reply connections(const Request& req, const std::vector<std::string>& s) {
    const std::string& m = req.method;
    if (s.size() == 1) {
      if (m != "GET" && m != "DELETE") return method_not_allowed("GET, DELETE");
      if (m == "GET") return json_reply(200, core_.tracker.snapshot());
      core_.tracker.close_all();
      return no_content();
    }
    if (s.size() == 2) {
      if (m != "DELETE") return method_not_allowed("DELETE");
      // Closing an id answers 204 whether or not that connection exists.
      core_.tracker.close(s[1]);
      return no_content();
    }
    return not_found_page();
  }

  Reply configs(const Request& req, const std::vector<std::string>& s) {
    const std::string& m = req.method;
    if (s.size() == 1) {
      if (m != "GET" && m != "PATCH") return method_not_allowed("GET, PATCH");
      if (m == "GET") return json_reply(200, core_.model->configs_json());
      const auto body = parse_body(req.body);
      // The body must be JSON and accepted by patch_configs, or the reply is 400.
      if (!body || !core_.patch_configs(*body)) return bad_request();
      return no_content();
    }
    if (s.size() == 2 && s[1] == "geo") {
      if (m != "POST") return method_not_allowed("POST");
      // When a GEO error is configured, it is logged and returned with status 500.
      if (core_.switches.geo_error) {
        log_error("[GEO] update GEO databases failed: " + *core_.switches.geo_error);
        return message(500, *core_.switches.geo_error);
      }
      return no_content();
    }
    return not_found_page();
  }

  Reply providers(const Request& req, const std::vector<std::string>& s) {
    const std::string& m = req.method;
    if (s.size() == 2) {
      if (m != "GET") return method_not_allowed("GET");
      return json_reply(200, core_.model->providers_json());
    }
    const std::string& name = s[2];
    if (s.size() == 3) {
      if (m != "GET" && m != "PUT") return method_not_allowed("GET, PUT");
      if (m == "GET") {
        const auto provider = core_.model->provider_json(name);
        return provider ? json_reply(200, *provider) : resource_not_found();
      }
      const auto updated = core_.model->update_provider(name);
      // A failed update returns its error text with status 503. Otherwise kUpdated gives 204 and
      // any other outcome gives 404.
      if (!updated) return message(503, updated.error());
      return *updated == CoreModel::ProviderUpdate::kUpdated ? no_content() : resource_not_found();
    }
    if (s.size() == 4 && s[3] == "healthcheck") {
      if (m != "GET") return method_not_allowed("GET");
      // The health check only confirms the provider exists.
      return core_.model->provider_json(name) ? no_content() : resource_not_found();
    }
    return not_found_page();
  }

  Core& core_;
};

// The fault for a request read now: with a trigger file, only once that file exists, so a
// core can start normally and then stop answering.
const ControllerFault* fault_for(const Core& core, const std::string& path) {
  // The error_code overload lets an unreadable trigger path count as missing instead of throwing.
  // The first fault in list order whose path is "*" or equal to the raw path wins.
  std::error_code missing;
  if (!core.switches.fault_trigger.empty() &&
      !std::filesystem::exists(core.switches.fault_trigger, missing)) {
    return nullptr;
  }
  for (const auto& fault : core.switches.faults) {
    if (fault.path == "*" || fault.path == path) return &fault;
  }
  return nullptr;
}

// Holds the connection open, sending nothing, until the client gives up.
void hang(int fd) {
  // Anything the client sends is read and thrown away. The function returns only when recv reports
  // close or error, or when poll fails for a reason other than EINTR.
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return;
  }
}

void serve_connection(Core& core, int fd) {
  // buffer carries pipelined bytes from one request to the next on this connection.
  Api api(core);
  std::string buffer;
  for (;;) {
    const auto req = read_request(fd, buffer);
    if (!req) break;
    const auto auth = req->header("authorization");
    // Every request is recorded before any fault applies, so requests that hit a fault still
    // appear in the record.
    record(Json{{"event", "request"},
                {"method", req->method},
                {"path", req->path},
                {"query", req->query},
                {"authorization", auth ? Json(*auth) : Json(nullptr)},
                {"body", req->body}});
    if (const ControllerFault* fault = fault_for(core, req->path)) {
      if (fault->mode == FaultMode::kGarbage) {
        send_all(fd, std::string("\x16\x03garbage, not HTTP\r\n\r\n", 23));
      } else if (fault->mode == FaultMode::kHang) {
        hang(fd);
      } else if (fault->mode == FaultMode::kStall) {
        // A success head and the start of its body, then nothing more.
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Content-Length: 64\r\n\r\n{\"message\":");
        hang(fd);
      } else if (fault->mode == FaultMode::kNonJson) {
        send_all(fd, serialize({200, "this is not json\n"}));
        // Only this fault counts as answered and keeps a keep-alive connection open. All the
        // others fall through to break and close.
        core.answered();
        if (!req->close) continue;
      }
      break;
    }
    const Reply reply = api.handle(*req);
    // answered() runs only after the whole reply was sent, and a failed send ends the connection.
    if (!send_all(fd, serialize(reply))) break;
    core.answered();
    if (req->close) break;
  }
  ::close(fd);
}

}  // namespace

std::unique_ptr<AcceptLoop> serve_controller(Core& core, int listen_fd) {
  // The lambda captures core by reference, so the core must outlive the returned loop.
  return std::make_unique<AcceptLoop>(listen_fd, [&core](int fd) { serve_connection(core, fd); });
}

}  // namespace qz::testcore
