// The HTTP relay against a loopback server: small sequential GETs through app_http_request
// beside the same loop on bare libcurl, and the throughput of a 256 MiB body.
//
//   build/bench/http_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "commands/http/app_http_request.h"
#include "lib/headless_app.h"
#include "run_fixtures.h"
#include "support/http_client.h"
#include "support/log.h"

namespace {

// 256 MiB, that is 268,435,456 bytes; kPiece is 1 MiB.
constexpr std::size_t kLargeBody = std::size_t{256} << 20;
constexpr std::size_t kPiece = std::size_t{1} << 20;

class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":true}", "application/json");
    });
    server_.Get("/large", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          kLargeBody, "application/octet-stream",
          [this](size_t offset, size_t length, httplib::DataSink& sink) {
            // Writes at most one piece and never more than is left; for example at offset 255.5
            // MiB only 0.5 MiB remains, so the body ends at exactly kLargeBody.
            const std::size_t n = std::min({length, kPiece, kLargeBody - offset});
            sink.write(piece_.data(), n);
            return true;
          });
    });
    server_.set_tcp_nodelay(true);
    // Binding before the thread starts fixes the port at once, so url() is valid when the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Listening runs on its own thread; the constructor then waits, polling every millisecond,
    // until the server reports running, so the first request finds it accepting.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, which lets the join finish.
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::string piece_ = std::string(kPiece, 'a');
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Built on first call; the heap object is never deleted, so its destructor does not run at program
// exit.
LoopbackServer& server() {
  static auto* s = new LoopbackServer();
  return *s;
}

// The relay logs two lines per request; they go to a file, as in the application.
void configure_log_once() {
  // Runs once: the proxy variables are cleared so no request is sent through a proxy taken from
  // the environment, then the log folder fixture is opened.
  static bool done = [] {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(name);
    }
    qz::bench::run_fixture<qz::bench::LogFolder>("QZ.log");
    return true;
  }();
  (void)done;
}

// Arguments in the shape app_http_request reads: a request object with method, url and an empty
// headers object.
qz::Json get_request(const std::string& url) {
  return qz::Json{{"request", {{"method", "GET"}, {"url", url}, {"headers", qz::Json::object()}}}};
}

void BM_AppHttpRequestSmallGet(benchmark::State& state) {
  configure_log_once();
  qz::HeadlessApp app;
  auto ctx = app.context();
  const qz::Json args = get_request(server().url("/small"));
  for (auto _ : state) {
    // The command is called directly with the app's context, not through call_and_wait, so no
    // dispatch between threads is timed.
    auto answer = qz::commands::app_http_request(ctx, args);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_AppHttpRequestSmallGet)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Returning size * n tells libcurl every byte was taken; any other value would abort the transfer.
// Appending an empty string leaves the sink unchanged.
size_t discard(char*, size_t size, size_t n, void* sink) {
  *static_cast<std::string*>(sink) += "";
  return size * n;
}

// The same exchange on bare libcurl, one easy handle per request as the relay has.
void BM_BareCurlSmallGet(benchmark::State& state) {
  const std::string url = server().url("/small");
  std::string sink;
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // An empty proxy string keeps libcurl from using a proxy, including one named in the
    // environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // The handle is cleaned up after each request, so every iteration opens a new connection.
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl failed");
    curl_easy_cleanup(h);
  }
}
BENCHMARK(BM_BareCurlSmallGet)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Bare libcurl reusing one handle (and its connection): the floor.
void BM_BareCurlSmallGetReused(benchmark::State& state) {
  const std::string url = server().url("/small");
  std::string sink;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  for (auto _ : state) {
    // The one handle keeps its connection open between performs.
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl failed");
  }
  curl_easy_cleanup(h);
}
BENCHMARK(BM_BareCurlSmallGetReused)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// 256 MiB streamed through the client layer and counted.
void BM_ClientStreamLargeBody(benchmark::State& state) {
  auto client = qz::http::Client::create({.proxy = {qz::http::ProxyMode::kNone, ""}});
  const std::string url = server().url("/large");
  for (auto _ : state) {
    std::size_t received = 0;
    // The chunk callback only counts bytes and returns true to keep the stream going; the total is
    // checked against kLargeBody afterwards.
    auto head = client->stream({.method = "GET", .url = url}, nullptr, [&](std::string_view c) {
      received += c.size();
      return true;
    });
    if (!head || received != kLargeBody) state.SkipWithError("short body");
  }
  // Iterations times 268,435,456 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBody));
}
BENCHMARK(BM_ClientStreamLargeBody)->Iterations(3)->Unit(benchmark::kMillisecond);

// 256 MiB through the relay: read whole, checked as UTF-8, put into the JSON answer.
void BM_AppHttpRequestLargeBody(benchmark::State& state) {
  configure_log_once();
  qz::HeadlessApp app;
  auto ctx = app.context();
  const qz::Json args = get_request(server().url("/large"));
  for (auto _ : state) {
    auto answer = qz::commands::app_http_request(ctx, args);
    // The whole body ends up as one string in the JSON answer; its size confirms that all 256 MiB
    // arrived.
    if (!answer || (*answer)["body"].get_ref<const std::string&>().size() != kLargeBody) {
      state.SkipWithError("relay failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBody));
}
// Three iterations, since each one moves 256 MiB.
BENCHMARK(BM_AppHttpRequestLargeBody)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qz::bench::run_benchmarks(argc, argv); }
