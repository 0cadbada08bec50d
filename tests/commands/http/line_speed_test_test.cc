/*
 * Drives the speed test download and upload commands through a headless app against a local TLS
 * test CDN, whose address and CA file reach the client through environment variables. The fixture
 * records the app's events, so each test can check the progress payloads, and it reads back the
 * requests the CDN saw. Tests cover argument checking and normalisation, full and short transfers,
 * the time limit ending either direction, and the chunking of the upload body. They also cover
 * HTTP and connection failures, plus a stall test that checks the total time-out and that no
 * descriptor or thread outlives the requests.
 */
#include "commands/http/line_speed_test.h"

#include <regex>
#include <thread>

#include "lib/headless_app.h"
#include "support/event_recorder.h"
#include "support/loopback_servers.h"
#include "support/tcp_listeners.h"
#include "support/test_cdn.h"
#include "support/test_env.h"

namespace qz::commands {
namespace {

using namespace std::chrono_literals;
using qz::testing::CdnBehaviour;
using qz::testing::ErrorIs;
using qz::testing::EventRecorder;
using qz::testing::IsOk;
using qz::testing::open_descriptor_count;
using qz::testing::ScopedEnv;
using qz::testing::test_certificates;
using qz::testing::TestCdn;
using qz::testing::thread_count;
using ::testing::ElementsAre;
using ::testing::Pair;

// Waits up to `timeout` for `count()` to come back to `baseline`; the last value seen.
template <typename Count>
int settle_to(int baseline, Count count, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int now = count();
  // Stops early once the count is at or below the baseline; otherwise it polls every 20 ms until
  // the deadline, so the caller compares the result with the baseline to see whether it settled.
  while (now > baseline && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    now = count();
  }
  return now;
}

class LineSpeedTestTest : public ::testing::Test {
 protected:
  // Wraps the arguments under args, the key the command parses, as the missing-key error case
  // shows.
  CommandAnswer download(Json args) {
    return app_.call_and_wait("app_speed_test_download", Json{{"args", std::move(args)}});
  }
  CommandAnswer upload(Json args) {
    return app_.call_and_wait("app_speed_test_upload", Json{{"args", std::move(args)}});
  }

  qz::testing::ScopedHome home_;
  qz::testing::ScopedNoProxyEnv no_proxy_env_;
  TestCdn cdn_;
  // Declared after cdn_ because members are built in declaration order and this reads cdn_'s
  // address.
  ScopedEnv host_{"QZ_TEST_SPEED_TEST_HOST", cdn_.host_port()};
  ScopedEnv ca_{"QZ_TEST_EXTRA_CA_FILE", test_certificates().ca_pem.string()};
  HeadlessApp app_;
  // Needs app_, so it is declared after it.
  EventRecorder events_{app_};
};

// Bytes clamp to 1..536,870,912 (512 MiB) and duration to 1000..120,000 ms; for example
// 1,000,000,000 bytes becomes 536,870,912 and 500 ms becomes 1000. The duration loop reuses the
// bytes field to hold milliseconds.
TEST(LineSpeedTestArgsTest, NormalisesBytesAndDuration) {
  struct Case {
    std::uint64_t in;
    std::uint64_t bytes;
  };
  for (const Case& c :
       {Case{0, 1}, Case{1, 1}, Case{536'870'912, 536'870'912}, Case{1'000'000'000, 536'870'912}}) {
    EXPECT_EQ(normalize_speed_test_bytes(c.in), c.bytes) << c.in;
  }
  for (const Case& c : {Case{0, 1000}, Case{500, 1000}, Case{1000, 1000}, Case{5000, 5000},
                        Case{120'000, 120'000}, Case{200'000, 120'000}}) {
    EXPECT_EQ(normalize_speed_test_duration_ms(c.in), c.bytes) << c.in;
  }
}

// Each malformed argument set fails in parsing, so afterwards the CDN has seen no request and no
// event was sent.
TEST_F(LineSpeedTestTest, ArgumentsAreCheckedBeforeTheTestRuns) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"app_speed_test_download", Json{{"args", {{"durationMs", 1000}}}},
       "invalid args `args` for command `app_speed_test_download`: missing field `bytes`"},
      {"app_speed_test_upload", Json{{"args", {{"bytes", 5}}}},
       "invalid args `args` for command `app_speed_test_upload`: missing field `durationMs`"},
      {"app_speed_test_download", Json::object(),
       "invalid args `args` for command `app_speed_test_download`: command "
       "app_speed_test_download missing required key args"},
      {"app_speed_test_upload", Json{{"args", Json::array({1, 2})}},
       "invalid args `args` for command `app_speed_test_upload`: invalid length 2, expected "
       "struct SpeedTestUploadArgs with 3 elements"},
      {"app_speed_test_download", Json{{"args", {{"bytes", -1}, {"durationMs", 1000}}}},
       "invalid args `args` for command `app_speed_test_download`: invalid value: integer "
       "`-1`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_THAT(app_.call_and_wait(c.command, c.args), ErrorIs(c.error));
  }
  EXPECT_TRUE(cdn_.requests().empty());
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(LineSpeedTestTest, ADownloadThatReachesTotalReportsItThenFinishes) {
  cdn_.set_behaviour(
      {.headers = {{"cf-ray", "8f00aa11bb22cc33-SJC"}, {"X-Twice", "one"}, {"X-Twice", "two"}}});
  // The progressId keeps its spaces in the payloads; only a blank one turns events off, as
  // ABlankProgressIdSendsNoEvents shows.
  auto answer = download({{"bytes", 3'000'000}, {"durationMs", 10'000}, {"progressId", " p1 "}});
  ASSERT_THAT(answer, IsOk());
  const Json& r = *answer;
  EXPECT_EQ(r["downloadedBytes"], 3'000'000);
  EXPECT_EQ(r["totalBytes"], 3'000'000);
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["headers"]["cf-ray"], "8f00aa11bb22cc33-SJC");
  // Header names come back lower-cased, and for a repeated header the last value wins.
  EXPECT_EQ(r["headers"]["x-twice"], "two");
  EXPECT_GT(r["mbps"].get<double>(), 0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("downloadedBytes", "totalBytes", "durationMs", "mbps", "status",
                                "headers"));

  const auto requests = cdn_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/__down");
  EXPECT_EQ(requests[0].query.at("bytes"), "3000000");
  EXPECT_TRUE(std::regex_match(requests[0].query.at("cacheBust"), std::regex("[0-9]{13}")));
  EXPECT_EQ(requests[0].header("User-Agent"), "Orvane/1.0");

  const auto payloads = events_.payloads("speed_test_download_progress");
  // At least the start, full-count and finished events.
  ASSERT_GE(payloads.size(), 3u);
  EXPECT_EQ(payloads.front()["downloadedBytes"], 0);
  EXPECT_EQ(payloads.front()["state"], "downloading");
  // The event just before finished already reports the full count, so the last progress update is
  // sent before the finished one.
  const Json& last_downloading = payloads[payloads.size() - 2];
  EXPECT_EQ(last_downloading["downloadedBytes"], 3'000'000);
  EXPECT_EQ(last_downloading["state"], "downloading");
  const Json& finished = payloads.back();
  EXPECT_EQ(finished["state"], "finished");
  EXPECT_EQ(finished["progressId"], " p1 ");
  keys.clear();
  for (const auto& [key, value] : finished.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("progressId", "downloadedBytes", "totalBytes", "elapsedMs", "mbps",
                                "state"));
  // Every progress event is broadcast to all targets.
  for (const auto& event : events_.events()) EXPECT_EQ(event.target, EventTarget::kAll);
}

TEST_F(LineSpeedTestTest, ByteCountAndDurationAreNormalisedOnTheWire) {
  auto answer = download({{"bytes", 0}, {"durationMs", 10'000}, {"progressId", nullptr}});
  ASSERT_THAT(answer, IsOk());
  // A zero byte count is raised to 1 before the request, and both the result and the query show
  // the normalised value.
  EXPECT_EQ((*answer)["downloadedBytes"], 1);
  EXPECT_EQ((*answer)["totalBytes"], 1);
  EXPECT_EQ(cdn_.requests().at(0).query.at("bytes"), "1");
  EXPECT_TRUE(events_.events().empty());  // No progressId, no events.
}

TEST_F(LineSpeedTestTest, AServerThatSendsLessThanAskedIsNoFailure) {
  cdn_.set_behaviour({.body_limit = 100'000});
  auto answer = download({{"bytes", 1'000'000}, {"durationMs", 5000}, {"progressId", "p"}});
  ASSERT_THAT(answer, IsOk());
  // totalBytes stays the asked-for count while downloadedBytes is what arrived; a body that ends
  // cleanly but early still finishes.
  EXPECT_EQ((*answer)["downloadedBytes"], 100'000);
  EXPECT_EQ((*answer)["totalBytes"], 1'000'000);
  EXPECT_EQ(events_.payloads("speed_test_download_progress").back()["state"], "finished");
}

TEST_F(LineSpeedTestTest, AServerThatLiesAboutItsLengthFailsTheRead) {
  // The server announces the full length but stops after 100,000 bytes, so the read fails instead
  // of ending short, and no finished event follows.
  cdn_.set_behaviour({.chunk_size = 50'000, .short_after = 100'000});
  auto answer = download({{"bytes", 1'000'000}, {"durationMs", 5000}, {"progressId", "p"}});
  EXPECT_THAT(answer, ErrorIs("下载测速读取失败：Transferred a partial file"));
  EXPECT_THAT(events_.states("speed_test_download_progress"),
              ::testing::Not(::testing::Contains("finished")));
}

TEST_F(LineSpeedTestTest, TheLimitElapsingFirstEndsTheDownloadWithEventsEveryQuarterSecond) {
  // An endless body that trickles: 16 KiB every 40 ms.
  cdn_.set_behaviour({.chunk_delay = 40ms, .chunk_size = 16'384, .endless = true});
  // 500,000,000 is under the cap, so the body can never reach total at 16,384 bytes per 40 ms; the
  // 3 s limit is what ends it.
  auto answer = download({{"bytes", 500'000'000}, {"durationMs", 3000}, {"progressId", "p"}});
  ASSERT_THAT(answer, IsOk());
  const Json& r = *answer;
  EXPECT_LT(r["downloadedBytes"].get<std::uint64_t>(), 500'000'000u);
  EXPECT_GT(r["downloadedBytes"].get<std::uint64_t>(), 0u);
  // The limit is tested between chunks: the test ends with the first chunk after it. The body
  // never ends, so only the limit can end the test.
  EXPECT_GE(r["durationMs"].get<std::uint64_t>(), 3000u);
  EXPECT_LT(r["durationMs"].get<std::uint64_t>(), 9000u);

  const auto payloads = events_.payloads("speed_test_download_progress");
  ASSERT_GE(payloads.size(), 6u);
  EXPECT_EQ(payloads.front()["downloadedBytes"], 0);  // The start.
  EXPECT_EQ(payloads.back()["state"], "finished");
  // Between the start event and "finished": one event per 250 ms at most, about four a
  // second.
  std::vector<std::uint64_t> times;
  for (std::size_t i = 1; i + 1 < payloads.size(); ++i) {
    EXPECT_EQ(payloads[i]["state"], "downloading");
    times.push_back(payloads[i]["elapsedMs"].get<std::uint64_t>());
  }
  ASSERT_GE(times.size(), 4u);
  // At most one event per 250 ms: with durationMs 3100 this allows 3100 / 250 + 1 = 13.
  EXPECT_LE(times.size(), r["durationMs"].get<std::uint64_t>() / 250 + 1);
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 250u);
    // They keep coming while the chunks do (every 40 ms); how soon depends on the machine.
    EXPECT_LT(times[i] - times[i - 1], 1500u);
  }
  for (const auto& event : events_.events()) EXPECT_EQ(event.target, EventTarget::kAll);
  // The response was dropped: the server's body writer sees the client gone.
  EXPECT_TRUE(cdn_.wait_no_active_bodies(10s));
}

TEST_F(LineSpeedTestTest, AnUploadGoesOutInFullAndFinishes) {
  cdn_.set_behaviour({.headers = {{"colo", "LAX"}}});
  auto answer = upload({{"bytes", 1'048'576}, {"durationMs", 10'000}, {"progressId", "u"}});
  ASSERT_THAT(answer, IsOk());
  const Json& r = *answer;
  EXPECT_EQ(r["uploadedBytes"], 1'048'576);
  EXPECT_EQ(r["totalBytes"], 1'048'576);
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["headers"]["colo"], "LAX");
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ElementsAre("uploadedBytes", "totalBytes", "durationMs", "mbps", "status", "headers"));

  const auto requests = cdn_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/__up");
  EXPECT_THAT(requests[0].query, ElementsAre(Pair("cacheBust", ::testing::_)));
  EXPECT_EQ(requests[0].body_bytes, 1'048'576u);
  EXPECT_TRUE(requests[0].body_complete);
  EXPECT_EQ(requests[0].header("Content-Type"), "text/plain");
  // The upload's query carries only cacheBust, and its body is sent chunked with no
  // Content-Length.
  EXPECT_EQ(requests[0].header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(requests[0].header("Content-Length"), std::nullopt);

  const auto payloads = events_.payloads("speed_test_upload_progress");
  ASSERT_GE(payloads.size(), 3u);
  EXPECT_EQ(payloads.front()["uploadedBytes"], 0);
  EXPECT_EQ(payloads.front()["state"], "uploading");
  // As with the download, the full count appears in an uploading event before finished.
  EXPECT_EQ(payloads[payloads.size() - 2]["uploadedBytes"], 1'048'576);
  EXPECT_EQ(payloads[payloads.size() - 2]["state"], "uploading");
  EXPECT_EQ(payloads.back()["state"], "finished");
  for (const auto& event : events_.events()) EXPECT_EQ(event.target, EventTarget::kAll);
}

TEST_F(LineSpeedTestTest, TheUploadBodyIsMadeInQuarterMebibyteChunks) {
  struct Case {
    std::uint64_t total;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {1'048'576, {262'144, 262'144, 262'144, 262'144}},
      {300'000, {262'144, 37'856}},
      {1, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    // The stream adds each chunk's length to sent before handing the chunk out, as the check
    // inside the loop shows.
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    http::BodySource stream = upload_body_stream(app_, std::string("id"), c.total,
                                                 std::chrono::steady_clock::now(), 10s, sent);
    std::vector<std::size_t> lengths;
    std::uint64_t expected_count = 0;
    // Chunks are 262,144 zero bytes each, with the last one holding the rest: 300,000 gives
    // 262,144 then 37,856.
    while (auto chunk = stream()) {
      lengths.push_back(chunk->size());
      EXPECT_EQ(chunk->find_first_not_of('\0'), std::string::npos);
      expected_count += chunk->size();
      EXPECT_EQ(sent->load(), expected_count);
    }
    EXPECT_EQ(lengths, c.chunks);
    // Once ended, the stream keeps returning nothing.
    EXPECT_FALSE(stream().has_value());
  }
  // A stream whose limit has passed ends at once.
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Started 2 s ago with a 1 s limit, so the first call already finds the limit passed and counts
  // no byte.
  http::BodySource late = upload_body_stream(app_, std::nullopt, 1'000'000,
                                             std::chrono::steady_clock::now() - 2s, 1s, sent);
  EXPECT_FALSE(late().has_value());
  EXPECT_EQ(sent->load(), 0u);
}

TEST_F(LineSpeedTestTest, TheLimitElapsingFirstEndsTheUpload) {
  // The server reads nothing for 4 s: the client's sending stalls once the buffers are
  // full, and the next chunk asked for after the 3 s limit ends the body.
  cdn_.set_behaviour({.read_delay = 4000ms});
  // 536,870,912 is the byte cap, far more than the stalled 3 s can send.
  auto answer = upload({{"bytes", 536'870'912}, {"durationMs", 3000}, {"progressId", "u"}});
  ASSERT_THAT(answer, IsOk());
  const Json& r = *answer;
  EXPECT_LT(r["uploadedBytes"].get<std::uint64_t>(), 536'870'912u);
  EXPECT_GT(r["uploadedBytes"].get<std::uint64_t>(), 0u);
  // The stream checks the limit only when asked for a chunk, so the result cannot come before the
  // server starts reading at 4 s.
  EXPECT_GE(r["durationMs"].get<std::uint64_t>(), 4000u);
  EXPECT_LT(r["durationMs"].get<std::uint64_t>(), 12000u);  // It ends after the stall.
  // Ending the body early still closes it properly: the server saw a complete body of exactly the
  // uploaded count.
  EXPECT_EQ(cdn_.requests().at(0).body_bytes, r["uploadedBytes"].get<std::uint64_t>());
  EXPECT_TRUE(cdn_.requests().at(0).body_complete);
}

TEST_F(LineSpeedTestTest, Status403FailsBothTestsWithoutAFinishedEvent) {
  cdn_.set_behaviour({.status = 403});
  EXPECT_THAT(download({{"bytes", 1000}, {"durationMs", 1000}, {"progressId", "d"}}),
              ErrorIs("下载测速失败：HTTP 403"));
  EXPECT_THAT(upload({{"bytes", 300'000}, {"durationMs", 1000}, {"progressId", "u"}}),
              ErrorIs("上传测速失败：HTTP 403"));
  // The download fails on the status after only its start event. The upload may report progress as
  // its body goes out, but neither command sends finished.
  EXPECT_THAT(events_.states("speed_test_download_progress"), ElementsAre("downloading"));
  const auto uploads = events_.states("speed_test_upload_progress");
  ASSERT_FALSE(uploads.empty());
  EXPECT_THAT(uploads, ::testing::Each(std::string("uploading")));
}

TEST_F(LineSpeedTestTest, ABlankProgressIdSendsNoEvents) {
  // Whitespace-only and empty progress ids both count as blank.
  EXPECT_THAT(download({{"bytes", 1000}, {"durationMs", 1000}, {"progressId", " \t "}}), IsOk());
  EXPECT_THAT(upload({{"bytes", 1000}, {"durationMs", 1000}, {"progressId", ""}}), IsOk());
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(LineSpeedTestTest, AnUnreachableEndpointFailsTheRequest) {
  ScopedEnv closed("QZ_TEST_SPEED_TEST_HOST", "127.0.0.1:1");
  // The connect to port 1 fails, and the error carries the command's prefix ahead of the
  // transport's message.
  EXPECT_THAT(download({{"bytes", 1000}, {"durationMs", 1000}}),
              ErrorIs("下载测速失败：Couldn't connect to server"));
  EXPECT_THAT(upload({{"bytes", 1000}, {"durationMs", 1000}}),
              ErrorIs("上传测速失败：Couldn't connect to server"));
}

// A stalled endpoint: the whole request may take the limit (3 s here) plus 15 s, and then nothing
// of it is left in the client: no socket, no thread.
TEST(LineSpeedTestStallTest, StalledEndpointsEndAtTheTotalTimeOutAndLeaveNothing) {
  qz::testing::ScopedHome home;
  qz::testing::ScopedNoProxyEnv no_proxy_env;
  ScopedEnv ca("QZ_TEST_EXTRA_CA_FILE", test_certificates().ca_pem.string());
  ScopedEnv host("QZ_TEST_SPEED_TEST_HOST", std::nullopt);
  HeadlessApp app;
  test_certificates();
  const int fds_before = open_descriptor_count();
  const int threads_before = thread_count();
  struct Run {
    bool upload;
    std::string error;
    // Defaults to a success value, so a run whose thread never set it fails the ErrorIs check.
    Result<std::string> outcome = std::string();
  };
  // no_head serves runs 0 and 2, which fail before any response; no_body serves run 1, whose
  // failure comes while reading the body.
  std::vector<Run> runs = {
      {false, "下载测速失败：Timeout was reached"},
      {false, "下载测速读取失败：Timeout was reached"},
      {true, "上传测速失败：Timeout was reached"},
  };
  std::chrono::steady_clock::duration took{};
  {
    TestCdn no_head;  // Never answers the request.
    no_head.set_behaviour({.head_delay = 60s});
    TestCdn no_body;  // Answers, then sends no byte of the body.
    no_body.set_behaviour({.chunk_delay = 60s});
    TestCdn* servers[] = {&no_head, &no_body, &no_head};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      // The endpoint host is read from the environment as the request is built: point it at
      // this run's server and start the next run only once the request has arrived there.
      TestCdn& cdn = *servers[i];
      const std::size_t seen = cdn.requests().size();
      ::setenv("QZ_TEST_SPEED_TEST_HOST", cdn.host_port().c_str(), 1);
      // Each thread holds a reference to its own element of runs, which is not resized while the
      // threads run.
      threads.emplace_back([&run = runs[i], &app] {
        if (run.upload) {
          // 1000 bytes with a 3000 ms limit and no progressId.
          auto r = run_speed_test_upload(app, SpeedTestUploadArgs{1000, 3000, std::nullopt});
          run.outcome = r ? Result<std::string>(std::string("ok")) : fail(r.error());
        } else {
          auto r = run_speed_test_download(app, SpeedTestDownloadArgs{1000, 3000, std::nullopt});
          run.outcome = r ? Result<std::string>(std::string("ok")) : fail(r.error());
        }
      });
      while (cdn.requests().size() == seen) std::this_thread::sleep_for(5ms);
    }
    for (std::jthread& t : threads) t.join();
    // The runs overlap, so took is about one 18 s time-out (3 s limit plus 15 s), not three.
    took = std::chrono::steady_clock::now() - start;
  }  // The servers go; what is left belongs to the client.
  for (const Run& run : runs) EXPECT_THAT(run.outcome, ErrorIs(run.error));
  EXPECT_GE(took, 18s);
  EXPECT_LT(took, 45s);  // Ended by the time-outs: the servers would answer after 60 s.
  // settle_to allows up to 10 s for sockets and threads still closing to go before the comparison.
  EXPECT_EQ(settle_to(fds_before, open_descriptor_count), fds_before);
  EXPECT_EQ(settle_to(threads_before, thread_count), threads_before);
}

}  // namespace
}  // namespace qz::commands
