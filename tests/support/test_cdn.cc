/*
 * Runs each TestCdn as one cpp-httplib server, TLS or plain, whose routes are installed before it
 * binds and which serves from its own thread through listen_after_bind. Handlers record the
 * request under mutex_, take a copy of the behaviour and wait out delays through pause(), which
 * ends early once the destructor sets stopping_ and notifies changed_. Bodies go out through
 * answer_body as chunks cut from a shared block of zeros or from a file's shared bytes.
 * active_bodies_ rises when a streamed body starts and falls, with a notification, in its release
 * callback; wait_no_active_bodies waits on that count.
 */
#include "support/test_cdn.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "support/loopback_servers.h"
#include "support/text.h"

namespace qz::testing {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr int kStartGroupAttempts = 20;
constexpr std::size_t kServerThreads = 16;

// A block of zero bytes that every body chunk is cut from.
const std::string& zero_block() {
  // Never freed, so pointers into the block stay valid after static destructors run; its 1 MiB
  // size also caps chunk_size in answer_body.
  static const std::string* block = new std::string(std::size_t{1} << 20, '\0');
  return *block;
}

std::uint64_t read_bytes_param(const httplib::Request& req) {
  if (!req.has_param("bytes")) return 0;
  const std::string text = req.get_param_value("bytes");
  std::uint64_t value = 0;
  // The whole text must parse: "12x", "-1" or a value above 2^64-1 give 0, the same as no
  // parameter.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

std::optional<std::string> CdnRequest::header(std::string_view name) const {
  const auto it = headers.find(ascii_lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

TestCdn::TestCdn() : TestCdn(Options{}) {}

TestCdn::TestCdn(Options options) : TestCdn(std::move(options), /*abort_on_failure=*/true) {}

// With abort_on_failure false a failed bind leaves port_ at 0, which try_start checks.
TestCdn::TestCdn(Options options, bool abort_on_failure) : options_(std::move(options)) {
  if (options_.tls) {
    const TestCertificates& certs = test_certificates();
    server_ =
        std::make_unique<httplib::SSLServer>(certs.server_cert.c_str(), certs.server_key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // The pool holds kServerThreads threads; a slow or endless body keeps one of them busy while it
  // streams.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server_->set_keep_alive_timeout(1);
  install_routes();
  if (!bind_and_listen() && abort_on_failure) {
    std::fprintf(stderr, "cannot bind the test CDN on %s:%u\n", options_.address.c_str(),
                 static_cast<unsigned>(options_.port));
    std::abort();
  }
}

std::unique_ptr<TestCdn> TestCdn::try_start(Options options) {
  std::unique_ptr<TestCdn> cdn(new TestCdn(std::move(options), /*abort_on_failure=*/false));
  // A successful bind never stores port 0, so 0 here means bind_and_listen failed.
  if (cdn->port_ == 0) return nullptr;
  return cdn;
}

std::vector<std::unique_ptr<TestCdn>> TestCdn::start_group(
    const std::vector<std::string>& addresses, bool tls) {
  // The first server takes a free port and the others must bind that same number; if one cannot,
  // the partial group is destroyed and the next attempt starts over with a new free port.
  for (int attempt = 0; attempt < kStartGroupAttempts; ++attempt) {
    std::vector<std::unique_ptr<TestCdn>> group;
    std::uint16_t port = 0;
    for (const std::string& address : addresses) {
      auto cdn = try_start(Options{address, port, tls});
      if (!cdn) break;
      port = cdn->port();
      group.push_back(std::move(cdn));
    }
    if (group.size() == addresses.size()) return group;
  }
  std::fprintf(stderr, "cannot bind the test CDN group on one port\n");
  std::abort();
}

bool TestCdn::bind_and_listen() {
  if (options_.port == 0) {
    const int port = server_->bind_to_any_port(options_.address.c_str());
    if (port <= 0) return false;
    port_ = static_cast<std::uint16_t>(port);
  } else {
    if (!server_->bind_to_port(options_.address.c_str(), options_.port)) return false;
    port_ = options_.port;
  }
  // listen_after_bind serves until stop(); the destructor joins this thread.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works on a server that is running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

TestCdn::~TestCdn() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestCdn::host_port() const { return fmt::format("{}:{}", options_.address, port_); }

std::string TestCdn::url(std::string_view path) const {
  return fmt::format("{}://{}:{}{}", options_.tls ? "https" : "http", options_.address, port_,
                     path);
}

void TestCdn::set_behaviour(CdnBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = std::move(behaviour);
}

CdnBehaviour TestCdn::behaviour() const {
  std::lock_guard lock(mutex_);
  return behaviour_;
}

void TestCdn::set_file(std::string path, std::string content) {
  std::lock_guard lock(mutex_);
  files_[std::move(path)] = std::make_shared<const std::string>(std::move(content));
}

void TestCdn::set_redirect(std::string path, std::string location) {
  std::lock_guard lock(mutex_);
  redirects_[std::move(path)] = std::move(location);
}

std::vector<CdnRequest> TestCdn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool TestCdn::wait_no_active_bodies(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // release decrements active_bodies_ under mutex_, so a decrement cannot slip in between this
  // predicate's check and the wait.
  return changed_.wait_for(lock, timeout, [this] { return active_bodies_.load() == 0; });
}

bool TestCdn::pause(std::chrono::milliseconds delay) const {
  // A zero or negative delay takes no lock and only reports whether the server is stopping.
  if (delay.count() <= 0) return !stopping_;
  std::unique_lock lock(mutex_);
  // wait_for returns true when stopping_ became true, so the negation gives false for a stopped
  // server.
  return !changed_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

std::size_t TestCdn::record(const httplib::Request& req) {
  CdnRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  for (const auto& [key, value] : req.params) entry.query[key] = value;
  for (const auto& [name, value] : req.headers) entry.headers.emplace(ascii_lower(name), value);
  entry.remote_address = req.remote_addr;
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(entry));
  // requests_ only grows, so this index stays valid for the upload route to fill in its body
  // fields later.
  return requests_.size() - 1;
}

void TestCdn::answer_body(httplib::Response& res, std::shared_ptr<const std::string> content,
                          std::uint64_t length, const CdnBehaviour& behaviour) {
  res.status = behaviour.status;
  for (const auto& [name, value] : behaviour.headers) res.headers.emplace(name, value);
  // A chunk_size of 0 becomes 1 and anything above 1 MiB becomes 1 MiB, because zero chunks are
  // cut from zero_block.
  const std::size_t chunk_size =
      std::clamp<std::size_t>(behaviour.chunk_size, 1, zero_block().size());
  // An empty finite body gets no provider and leaves active_bodies_ untouched.
  if (length == 0 && !behaviour.endless) {
    res.set_content("", std::string(kOctetStream));
    return;
  }
  // Counted before a provider is installed; release, run when httplib is done with the body, takes
  // it back and wakes waiters.
  ++active_bodies_;
  auto release = [this](bool) {
    {
      std::lock_guard lock(mutex_);
      --active_bodies_;
    }
    changed_.notify_all();
  };
  // The bytes at [offset, offset + n) of the body: the file's, or zeros.
  auto write_piece = [this, content](std::uint64_t offset, std::size_t n, httplib::DataSink& sink) {
    // offset < cut <= length, which is the file's size here, so offset + n stays inside the file.
    const char* data = content ? content->data() + offset : zero_block().data();
    // Counted before the write: a client may have read the bytes before write() returns here.
    bytes_sent_ += n;
    if (sink.write(data, n)) return true;
    // A failed write takes the bytes back, so bytes_sent_ counts only what the sink accepted.
    bytes_sent_ -= n;
    return false;
  };
  if (behaviour.endless) {
    res.set_chunked_content_provider(
        std::string(kOctetStream),
        [this, behaviour, chunk_size](std::size_t, httplib::DataSink& sink) {
          if (!pause(behaviour.chunk_delay)) return false;
          bytes_sent_ += chunk_size;
          if (sink.write(zero_block().data(), chunk_size)) return true;
          bytes_sent_ -= chunk_size;
          return false;
        },
        release);
    return;
  }
  // With length 1000 and short_after 300, cut is 300: three hundred bytes go out, the next call
  // returns false at offset 300 and the connection closes under a Content-Length of 1000; without
  // short_after, cut equals length.
  const std::uint64_t cut = std::min(length, behaviour.short_after.value_or(length));
  auto provide = [this, behaviour, chunk_size, cut, length, write_piece](std::uint64_t offset,
                                                                         httplib::DataSink& sink) {
    if (offset >= cut) return false;  // A short body: the connection is closed here.
    if (!pause(behaviour.chunk_delay)) return false;
    // For a 256 KiB chunk_size and cut 300, the first call sends all 300 bytes.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, cut - offset));
    if (!write_piece(offset, n, sink)) return false;
    // Only chunked encoding needs an explicit end; with Content-Length httplib stops after length
    // bytes.
    if (offset + n >= length && !behaviour.send_content_length) sink.done();
    return true;
  };
  if (behaviour.send_content_length) {
    res.set_content_provider(
        static_cast<std::size_t>(length), std::string(kOctetStream),
        [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          return provide(offset, sink);
        },
        release);
  } else {
    res.set_chunked_content_provider(
        std::string(kOctetStream),
        [provide](std::size_t offset, httplib::DataSink& sink) { return provide(offset, sink); },
        release);
  }
}

void TestCdn::install_routes() {
  server_->Get("/__down", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    const CdnBehaviour behaviour = this->behaviour();
    // false means the server is stopping, and the handler leaves the response as it is.
    if (!pause(behaviour.head_delay)) return;
    const std::uint64_t bytes = read_bytes_param(req);
    // bytes=5000 with body_limit 1000 announces and sends 1000 bytes.
    answer_body(res, nullptr, std::min(bytes, behaviour.body_limit.value_or(bytes)), behaviour);
  });
  server_->Post("/__up", [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& read_body) {
    // Recorded before the body is read so its size and completeness can be stored at this index
    // afterwards.
    const std::size_t index = record(req);
    if (!pause(this->behaviour().read_delay)) return;
    std::uint64_t received = 0;
    // The receiver always returns true, so the body is read to its end whatever status is
    // answered.
    const bool complete = read_body([&](const char*, std::size_t n) {
      received += n;
      bytes_received_ += n;
      return true;
    });
    {
      std::lock_guard lock(mutex_);
      requests_[index].body_bytes = received;
      requests_[index].body_complete = complete;
    }
    // Read again after the body, so a set_behaviour call made during a slow read decides the
    // answer.
    const CdnBehaviour behaviour = this->behaviour();
    if (!pause(behaviour.head_delay)) return;
    res.status = behaviour.status;
    for (const auto& [name, value] : behaviour.headers) res.headers.emplace(name, value);
    res.set_content("ok", "text/plain");
  });
  // Registered last: httplib tries handlers in registration order, so "/__down" keeps its own
  // route.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::shared_ptr<const std::string> file;
    std::optional<std::string> location;
    CdnBehaviour behaviour;
    {
      // One lock gives a consistent view of file, redirect and behaviour; the shared_ptr keeps the
      // bytes alive if set_file replaces the file while its body is sent.
      std::lock_guard lock(mutex_);
      const auto it = files_.find(req.path);
      if (it != files_.end()) file = it->second;
      const auto to = redirects_.find(req.path);
      if (to != redirects_.end()) location = to->second;
      behaviour = behaviour_;
    }
    // A redirect wins over a file at the same path and is sent without head_delay, status or extra
    // headers.
    if (location) {
      res.set_redirect(*location);
      return;
    }
    if (!file) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (!pause(behaviour.head_delay)) return;
    answer_body(res, file, file->size(), behaviour);
  });
}

}  // namespace qz::testing
