/*
 * Exercises TestCdn end to end through a real http::Client. Each test sets the server's behaviour,
 * sends or streams one request, then checks what the client received against what the server
 * reports it saw: requests, bytes sent and bodies still open. The cases covered are fixed status
 * and headers, a body cut short, chunked uploads, an endless body, several servers on one port,
 * update files served with and without a length, and a head slower than the client's timeout.
 */
#include "support/test_cdn.h"

#include "support/http_client.h"
#include "support/loopback_servers.h"
#include "support/test_env.h"

namespace qz::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Builds a client that connects directly with no proxy and trusts the test certificate authority,
// so HTTPS to the test servers verifies. It aborts rather than returning an error, because no test
// can run without a client.
http::Client make_client(std::optional<http::PinnedAddress> pinned = std::nullopt,
                         std::optional<std::uint64_t> total_timeout_ms = std::nullopt) {
  http::ClientOptions options;
  options.proxy.mode = http::ProxyMode::kNone;
  options.extra_root_pem = test_certificates().ca_text();
  options.pinned = std::move(pinned);
  options.total_timeout_ms = total_timeout_ms;
  auto client = http::Client::create(std::move(options));
  if (!client) std::abort();
  return std::move(*client);
}

// Returns the first header whose name matches exactly, case included. An absent header gives
// nullopt, so EXPECT_EQ against a string fails rather than matching an empty value.
std::optional<std::string> header(const http::HeaderList& headers, std::string_view name) {
  for (const http::Header& h : headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

TEST(TestCdnTest, ServesTheRequestedBytesWithTheHeadersAndStatusItIsTold) {
  TestCdn cdn;
  cdn.set_behaviour(
      {.status = 203, .headers = {{"cf-ray", "8f00aa11bb22cc33-SJC"}, {"colo", "lax"}}});
  // The 300000 zero bytes requested by the query are what the body comparison below and the
  // bytes_sent() check expect.
  auto reply = make_client().send({.url = cdn.url("/__down?bytes=300000&cacheBust=7")});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 203);
  EXPECT_EQ(reply->body, std::string(300000, '\0'));
  EXPECT_EQ(header(reply->headers, "cf-ray"), "8f00aa11bb22cc33-SJC");
  EXPECT_EQ(header(reply->headers, "colo"), "lax");
  EXPECT_EQ(header(reply->headers, "Content-Length"), "300000");
  const auto requests = cdn.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/__down");
  // The query comes back as name/value pairs in the order they were sent.
  EXPECT_THAT(requests[0].query, ElementsAre(Pair("bytes", "300000"), Pair("cacheBust", "7")));
  EXPECT_EQ(cdn.bytes_sent(), 300000u);
}

TEST(TestCdnTest, AShortBodyAnnouncesTheFullLengthAndCloses) {
  TestCdn cdn;
  // The server sends 100-byte chunks and stops after 250 bytes while still announcing the full
  // 1000, so the client sees a read error rather than a short success.
  cdn.set_behaviour({.chunk_size = 100, .short_after = 250});
  std::uint64_t got = 0;
  auto head = make_client().stream({.url = cdn.url("/__down?bytes=1000")}, nullptr,
                                   [&](std::string_view chunk) {
                                     got += chunk.size();
                                     return true;
                                   });
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, http::ErrorKind::kRead);
  EXPECT_EQ(got, 250u);
}

TEST(TestCdnTest, UploadsOfAnyLengthAreReadToTheEnd) {
  TestCdn cdn;
  int left = 5;
  http::Request request{.method = "POST", .url = cdn.url("/__up?cacheBust=1")};
  // Called until it returns nullopt. Because left is post-decremented, it yields five 200000-byte
  // pieces (1000000 bytes in total) and then ends on the sixth call.
  request.body_source = [&]() -> std::optional<std::string> {
    if (left-- == 0) return std::nullopt;
    return std::string(200'000, '\0');
  };
  auto reply = make_client().send(request);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  const auto requests = cdn.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body_bytes, 1'000'000u);
  EXPECT_TRUE(requests[0].body_complete);
}

TEST(TestCdnTest, AnEndlessBodyEndsWhenTheClientGoesAway) {
  TestCdn cdn;
  // With endless set, the bytes=10 in the query does not limit the body, and no Content-Length is
  // sent.
  cdn.set_behaviour({.endless = true});
  std::uint64_t got = 0;
  auto head = make_client().stream({.url = cdn.url("/__down?bytes=10")}, nullptr,
                                   [&](std::string_view chunk) {
                                     got += chunk.size();
                                     // Returning false once 5000000 bytes have arrived stops the
                                     // stream. The head still counts as success, and the server
                                     // must then notice the client has left.
                                     return got < 5'000'000;
                                   });
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_FALSE(header(head->headers, "Content-Length").has_value());
  EXPECT_GE(got, 5'000'000u);
  EXPECT_TRUE(cdn.wait_no_active_bodies(std::chrono::seconds(5)));
}

TEST(TestCdnTest, AGroupSharesOnePortOnSeveralLoopbackAddresses) {
  auto group = TestCdn::start_group({"127.0.0.2", "127.0.0.3"});
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group[0]->port(), group[1]->port());
  // The certificate names localhost: the name is pinned to the address under test.
  const std::uint16_t port = group[1]->port();
  // Pinning maps localhost on this port to the second address, so only group[1] sees the request,
  // while the Host header keeps the name.
  auto client = make_client(http::PinnedAddress{"localhost", port, "127.0.0.3"});
  auto reply = client.send({.url = fmt::format("https://localhost:{}/__down?bytes=5", port)});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->body.size(), 5u);
  EXPECT_TRUE(group[0]->requests().empty());
  ASSERT_EQ(group[1]->requests().size(), 1u);
  EXPECT_EQ(group[1]->requests()[0].header("Host"), fmt::format("localhost:{}", port));
}

TEST(TestCdnTest, AnUpdateFileGoesOutWithOrWithoutContentLength) {
  // Plain HTTP, so the client's trusted CA plays no part here.
  TestCdn plain(TestCdn::Options{.tls = false});
  plain.set_file("/files/QZ.dmg", "installer bytes");
  auto with_length = make_client().send({.url = plain.url("/files/QZ.dmg")});
  ASSERT_TRUE(with_length.has_value()) << with_length.error().message;
  EXPECT_EQ(with_length->body, "installer bytes");
  // "installer bytes" is 15 bytes, which is the announced length.
  EXPECT_EQ(header(with_length->headers, "Content-Length"), "15");

  plain.set_behaviour({.chunk_size = 4, .send_content_length = false});
  auto without = make_client().send({.url = plain.url("/files/QZ.dmg")});
  ASSERT_TRUE(without.has_value()) << without.error().message;
  EXPECT_EQ(without->body, "installer bytes");
  EXPECT_FALSE(header(without->headers, "Content-Length").has_value());

  auto missing = make_client().send({.url = plain.url("/files/other.dmg")});
  // A 404 is still a delivered reply, so the result holds a value, not an error.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

TEST(TestCdnTest, ASlowHeadOutlastsTheClientsTimeOut) {
  TestCdn cdn;
  // The 30 s head delay is far past the client's 2000 ms total timeout. The 10 s bound checks that
  // the client gives up on its own timeout rather than waiting for the head.
  cdn.set_behaviour({.head_delay = std::chrono::seconds(30)});
  const auto start = std::chrono::steady_clock::now();
  auto reply = make_client(std::nullopt, 2000).send({.url = cdn.url("/__down?bytes=1")});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, http::ErrorKind::kSend);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qz::testing
