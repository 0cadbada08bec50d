#include "commands/update/download_app_update.h"

#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <sstream>

#include "lib/headless_app.h"
#include "support/event_recorder.h"
#include "support/loopback_servers.h"
#include "support/process.h"
#include "support/test_cdn.h"
#include "support/test_env.h"
#include "support/text.h"

namespace qz::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qz::testing::CdnBehaviour;
using qz::testing::ErrorIs;
using qz::testing::EventRecorder;
using qz::testing::IsOk;
using qz::testing::ScopedEnv;
using qz::testing::test_certificates;
using qz::testing::TestCdn;
using qz::testing::write_file;
using ::testing::ElementsAre;

// SHA-256 of "QZ installer v2\n" repeated 1000 times is computed by the test itself from the
// openssl tool, so the expected digest does not come from the code under test.
std::string openssl_sha256(const fs::path& file) {
  auto out = run_process({"openssl", "dgst", "-sha256", "-r", file.string()});
  if (!out || !out->success()) return "openssl failed";
  return out->stdout_text.substr(0, 64);
}

TEST(UpdateFileNameTest, NamesComeFromTheArgumentOrTheUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> file_name;
    std::string expected;  // A name, or "error: <text>".
  };
  const Case cases[] = {
      {"https://h.test/dl/QZ-1.2.dmg", std::nullopt, "QZ-1.2.dmg"},
      {"https://h.test/dl/QZ-1.2.dmg?sig=abc", std::nullopt, "QZ-1.2.dmg"},
      {"https://h.test/dl/QZ-1.2.dmg", " QZ:new?.pkg ", "QZ_new_.pkg"},
      {"https://h.test/dl/QZ-1.2.dmg", "a\"*<>|b", "a_____b"},
      {"https://h.test/dl/QZ-1.2.dmg",
       "a\tb\x7f"
       "c\u0085d",
       "a_b_c_d"},
      {"https://h.test/dl/QZ-1.2.dmg", "   ", "QZ-1.2.dmg"},
      {"https://h.test/dl/", "   ", "orvane-update.bin"},
      {"https://h.test", std::nullopt, "orvane-update.bin"},
      {"https://h.test/dl/QZ%201.2.dmg", std::nullopt, "QZ%201.2.dmg"},
      {"https://h.test/dl/QZ-1.2.dmg", "dir/QZ.dmg", "error: 更新包文件名无效"},
      {"https://h.test/dl/QZ-1.2.dmg", "dir\\QZ.dmg", "error: 更新包文件名无效"},
      {"https://h.test/dl/QZ-1.2.dmg", "..", "error: 更新包文件名无效"},
      {"https://h.test/dl/QZ-1.2.dmg", " . ", "error: 更新包文件名无效"},
      // The private folder of the temporary files, in any case and from the URL too.
      {"https://h.test/dl/QZ-1.2.dmg", ".partial", "error: 更新包文件名无效"},
      {"https://h.test/dl/QZ-1.2.dmg", " .PARTIAL ", "error: 更新包文件名无效"},
      {"https://h.test/dl/.Partial", std::nullopt, "error: 更新包文件名无效"},
      {"https://h.test/dl/QZ-1.2.dmg", ".partial.dmg", ".partial.dmg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.file_name.value_or("(none)"));
    auto url = parse_update_url(c.url);
    ASSERT_THAT(url, IsOk());
    auto name = resolve_update_file_name(*url, c.file_name);
    EXPECT_EQ(name ? *name : "error: " + name.error(), c.expected);
  }
}

TEST(UpdateUrlTest, OnlyHttpAndHttpsUrlsAreTaken) {
  auto spaced = parse_update_url("  https://h.test/QZ.dmg \n");
  ASSERT_THAT(spaced, IsOk());
  EXPECT_EQ(spaced->to_string(), "https://h.test/QZ.dmg");
  EXPECT_THAT(parse_update_url("ftp://h.test/QZ.dmg"), ErrorIs("更新地址仅支持 HTTP/HTTPS：ftp"));
  EXPECT_THAT(parse_update_url("FILE:///etc/passwd"), ErrorIs("更新地址仅支持 HTTP/HTTPS：file"));
  EXPECT_THAT(parse_update_url("QZ.dmg"), ErrorIs("更新地址无效：relative URL without a base"));
}

TEST(UpdatePercentTest, RoundsHalfAwayFromZeroWithinTheRange) {
  EXPECT_EQ(download_percent(5, std::nullopt), std::nullopt);
  EXPECT_EQ(download_percent(5, 0), std::nullopt);
  EXPECT_EQ(download_percent(0, 200), 0);
  EXPECT_EQ(download_percent(1, 200), 1);      // 0.5
  EXPECT_EQ(download_percent(199, 200), 100);  // 99.5
  EXPECT_EQ(download_percent(197, 200), 99);   // 98.5
  EXPECT_EQ(download_percent(500, 200), 100);
}

class DownloadAppUpdateTest : public ::testing::Test {
 protected:
  DownloadAppUpdateTest() {
    std::string content;
    for (int i = 0; i < 200'000; ++i) content += "QZ installer v2\n";  // 3.2 MB
    content_ = content;
    https_.set_file("/dl/QZ-2.0.dmg", content_);
    http_.set_file("/dl/QZ-2.0.dmg", content_);
    write_file(home_.home() / "expected.dmg", content_);
    digest_ = openssl_sha256(home_.home() / "expected.dmg");
  }

  CommandAnswer download(Json args) {
    return app_.call_and_wait("download_app_update", Json{{"args", std::move(args)}});
  }
  fs::path updates() const { return home_.data_dir() / "updates"; }
  std::vector<std::vector<std::string>> open_calls() const {
    return qz::testing::recorded_calls(home_.tool_state_dir(), "open");
  }
  // The SHA-256 of the file each "open" call was handed, as the stand-in read it.
  std::vector<std::string> opened_digests() const {
    const fs::path file = home_.tool_state_dir() / "open.digests";
    if (!fs::exists(file)) return {};
    std::vector<std::string> lines;
    std::istringstream in(qz::testing::read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Whether the saved "QZ-2.0.dmg" holds exactly `expected`; a failure names its size and
  // start rather than printing megabytes.
  ::testing::AssertionResult saved_holds(const std::string& expected) const {
    const std::string actual = qz::testing::read_file(updates() / "QZ-2.0.dmg");
    if (actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "it holds " << actual.size() << " bytes starting "
                                         << ::testing::PrintToString(actual.substr(0, 32));
  }
  // The names in the update folder: installers and anything a download left behind.
  std::set<std::string> update_files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(updates())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::vector<Json> progress() const { return events_.payloads("app_update_download_progress"); }
  std::vector<std::string> progress_states() const {
    return events_.states("app_update_download_progress");
  }

  qz::testing::ScopedHome home_;
  qz::testing::ScopedNoProxyEnv no_proxy_env_;
  ScopedEnv ca_{"QZ_TEST_EXTRA_CA_FILE", test_certificates().ca_pem.string()};
  TestCdn https_;
  TestCdn http_{TestCdn::Options{.tls = false}};
  std::string content_;
  std::string digest_;
  HeadlessApp app_{AppConfigValues{"QZ", "com.orvane.client", "0.1.0"}};
  EventRecorder events_{app_};
};

TEST_F(DownloadAppUpdateTest, DownloadsVerifiesOpensAndAnswersThePath) {
  https_.set_behaviour({.chunk_size = 64 * 1024});
  auto answer = download({{"url", " " + https_.url("/dl/QZ-2.0.dmg") + " "},
                          {"checksum", ascii_upper(digest_)},
                          {"progressId", "u1"}});
  ASSERT_THAT(answer, IsOk());
  const fs::path saved = updates() / "QZ-2.0.dmg";
  EXPECT_EQ(*answer, saved.string());
  EXPECT_EQ(qz::testing::read_file(saved), content_);
  EXPECT_THAT(open_calls(), ElementsAre(ElementsAre(saved.string())));
  EXPECT_THAT(opened_digests(), ElementsAre(digest_));
  EXPECT_EQ(update_files(), std::set<std::string>{"QZ-2.0.dmg"});
  EXPECT_EQ(https_.requests().at(0).header("User-Agent"), "Orvane/1.0");

  const auto payloads = progress();
  const auto states = progress_states();
  ASSERT_GE(states.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(states.end() - 4, states.end()),
              ElementsAre("downloaded", "verifying", "opening", "finished"));
  // "downloading": the start with 0 bytes, then one per new percentage, ending at 100.
  std::vector<int> percents;
  for (const Json& p : payloads) {
    EXPECT_EQ(p["totalBytes"], content_.size());
    if (p["state"] == "downloading") percents.push_back(p["percent"].get<int>());
  }
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(payloads.front()["downloadedBytes"], 0);
  EXPECT_EQ(percents.back(), 100);
  EXPECT_LE(percents.size(), 102u);
  for (std::size_t i = 2; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);
  EXPECT_EQ(payloads.back()["downloadedBytes"], content_.size());
  std::vector<std::string> keys;
  for (const auto& [key, value] : payloads.back().items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("progressId", "downloadedBytes", "totalBytes", "percent", "state"));
  for (const auto& event : events_.events()) EXPECT_EQ(event.target, EventTarget::kAll);
}

TEST_F(DownloadAppUpdateTest, ChecksumPrefixAndCaseRules) {
  struct Case {
    std::string checksum;
    bool passes;
  };
  const Case cases[] = {
      {ascii_upper(digest_), true},       {"sha256:" + digest_, true},
      {"sha256:sha256:" + digest_, true}, {"  sha256: " + ascii_upper(digest_) + "\n", true},
      {"SHA256:" + digest_, false},       {std::string(64, '0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checksum);
    const fs::path saved = updates() / "QZ-2.0.dmg";
    fs::remove(saved);
    auto answer = download({{"url", https_.url("/dl/QZ-2.0.dmg")},
                            {"checksum", c.checksum},
                            {"openInstaller", false}});
    if (c.passes) {
      EXPECT_THAT(answer, IsOk());
      EXPECT_EQ(update_files(), std::set<std::string>{"QZ-2.0.dmg"});
    } else {
      EXPECT_THAT(answer, ErrorIs("更新包 SHA-256 校验失败"));
      EXPECT_TRUE(update_files().empty());
    }
  }
  EXPECT_TRUE(open_calls().empty());
}

TEST_F(DownloadAppUpdateTest, AMismatchSendsNoFurtherEvent) {
  EXPECT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")},
                        {"checksum", "SHA256:" + digest_},
                        {"progressId", "u"}}),
              ErrorIs("更新包 SHA-256 校验失败"));
  const auto states = progress_states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.back(), "verifying");
  EXPECT_TRUE(open_calls().empty());
}

TEST_F(DownloadAppUpdateTest, A404LeavesNoFile) {
  EXPECT_THAT(download({{"url", https_.url("/dl/missing.dmg")}, {"progressId", "u"}}),
              ErrorIs("更新包下载失败：HTTP 404"));
  EXPECT_FALSE(fs::exists(updates() / "missing.dmg"));
  EXPECT_TRUE(progress().empty());
}

TEST_F(DownloadAppUpdateTest, WithoutContentLengthEventsComeAboutEveryMebibyte) {
  https_.set_behaviour({.chunk_size = 64 * 1024, .send_content_length = false});
  auto answer = download(
      {{"url", https_.url("/dl/QZ-2.0.dmg")}, {"openInstaller", false}, {"progressId", "u"}});
  ASSERT_THAT(answer, IsOk());
  const auto payloads = progress();
  std::vector<std::uint64_t> downloading;
  for (const Json& p : payloads) {
    EXPECT_TRUE(p["totalBytes"].is_null());
    EXPECT_TRUE(p["percent"].is_null());
    if (p["state"] == "downloading")
      downloading.push_back(p["downloadedBytes"].get<std::uint64_t>());
  }
  EXPECT_THAT(progress_states().back(), "finished");
  // 0 at the start, the first chunk, then one each time another MiB has come in.
  ASSERT_EQ(downloading.size(), 5u);
  EXPECT_EQ(downloading[0], 0u);
  EXPECT_GT(downloading[1], 0u);
  EXPECT_LE(downloading[1], 64u * 1024);
  for (std::size_t i = 2; i < downloading.size(); ++i) {
    EXPECT_GE(downloading[i] - downloading[i - 1], 1'048'576u);
    EXPECT_LT(downloading[i] - downloading[i - 1], 1'048'576u + 64 * 1024);
  }
}

TEST_F(DownloadAppUpdateTest, OpenInstallerFalseSkipsOpeningButFinishes) {
  ASSERT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")},
                        {"openInstaller", false},
                        {"fileName", "QZ new.dmg"},
                        {"progressId", "u"}}),
              IsOk());
  EXPECT_TRUE(fs::exists(updates() / "QZ new.dmg"));
  EXPECT_TRUE(open_calls().empty());
  const auto states = progress_states();
  EXPECT_THAT(std::vector<std::string>(states.end() - 2, states.end()),
              ElementsAre("downloaded", "finished"));
}

TEST_F(DownloadAppUpdateTest, ABlankProgressIdSendsNoEvents) {
  ASSERT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")}, {"progressId", "  "}}), IsOk());
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(open_calls().size(), 1u);
}

TEST_F(DownloadAppUpdateTest, AFailedDownloadLeavesTheEarlierFileAsItWas) {
  struct Case {
    std::string what;
    CdnBehaviour behaviour;
    std::string checksum;
    std::string error;
  };
  const Case cases[] = {
      {"cut half-way",
       {.chunk_size = 100'000, .short_after = 1'600'000},
       digest_,
       "读取更新包失败：Transferred a partial file"},
      {"wrong digest", {}, std::string(64, '0'), "更新包 SHA-256 校验失败"},
      {"server error", {.status = 500}, digest_, "更新包下载失败：HTTP 500"},
  };
  const std::string earlier = "QZ installer v1\n";
  write_file(updates() / "QZ-2.0.dmg", earlier);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    https_.set_behaviour(c.behaviour);
    EXPECT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")}, {"checksum", c.checksum}}),
                ErrorIs(c.error));
    EXPECT_TRUE(saved_holds(earlier));
    EXPECT_EQ(update_files(), std::set<std::string>{"QZ-2.0.dmg"});
  }
  EXPECT_TRUE(open_calls().empty());
  // The next good download of the name replaces it.
  https_.set_behaviour({});
  EXPECT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")}, {"checksum", digest_}}), IsOk());
  EXPECT_TRUE(saved_holds(content_));
  EXPECT_THAT(opened_digests(), ElementsAre(digest_));
}

// The application stopped during a download: its temporary file is left in the private
// folder. The next download removes it (and nothing outside that folder).
TEST_F(DownloadAppUpdateTest, TemporaryFilesOfAnEndedRunAreRemovedByTheNextDownload) {
  write_file(updates() / ".partial" / "Ab12Cd.part", std::string(100'000, 'x'));
  write_file(updates() / ".partial" / "ZZZZZZ.part", "y");
  write_file(updates() / "other.dmg", "kept");
  write_file(updates() / ".download-Ab12Cd.part", "kept");
  EXPECT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")}, {"checksum", digest_}}), IsOk());
  EXPECT_EQ(update_files(),
            (std::set<std::string>{"QZ-2.0.dmg", "other.dmg", ".download-Ab12Cd.part"}));
  EXPECT_TRUE(saved_holds(content_));
}

// The first download is held inside "open"; every second download meanwhile (a different
// file, not to be opened) is refused without a request and changes nothing, whether its name
// is the same, differs only in case, in Unicode case or in Unicode composition (one file on
// the Mac's file systems), or is another name altogether.
TEST_F(DownloadAppUpdateTest, ASecondDownloadIsRefusedWhileTheFirstRuns) {
  struct Case {
    std::string first;
    std::vector<std::string> seconds;
  };
  const Case cases[] = {
      {"QZ-2.0.dmg", {"QZ-2.0.dmg", "qz-2.0.DMG", "other.dmg"}},
      {"\u00c4.pkg", {"\u00e4.pkg", "\u00c4.pkg"}},            // Ä / ä
      {"caf\u00e9.pkg", {"cafe\u0301.pkg", "CAF\u00c9.pkg"}},  // é composed / decomposed
      {"cafe\u0301.pkg", {"caf\u00e9.pkg"}},
  };
  http_.set_file("/dl/other.dmg", "some other installer\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    fs::remove_all(updates());
    fs::remove(home_.tool_state_dir() / "open.calls");
    fs::remove(home_.tool_state_dir() / "open.digests");
    write_file(home_.tool_state_dir() / "open.hold", "");
    // Shared with the responder, which may outlive this body if an assertion ends it early.
    auto first = std::make_shared<std::promise<CommandAnswer>>();
    app_.call("download_app_update",
              Json{{"args",
                    {{"url", https_.url("/dl/QZ-2.0.dmg")},
                     {"fileName", c.first},
                     {"checksum", digest_},
                     {"progressId", "a"}}}},
              [first](CommandAnswer answer) { first->set_value(std::move(answer)); });
    ASSERT_TRUE(qz::testing::eventually([&] { return open_calls().size() == 1; }, 60s));

    for (const std::string& second : c.seconds) {
      SCOPED_TRACE(second);
      EXPECT_THAT(download({{"url", http_.url("/dl/other.dmg")},
                            {"fileName", second},
                            {"openInstaller", false},
                            {"progressId", "b"}}),
                  ErrorIs("更新包正在下载：" + c.first));
    }
    EXPECT_TRUE(http_.requests().empty());

    fs::remove(home_.tool_state_dir() / "open.hold");
    auto answer = first->get_future().get();
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ(*answer, (updates() / c.first).string());
    EXPECT_THAT(opened_digests(), ElementsAre(digest_));
    EXPECT_EQ(update_files(), std::set<std::string>{c.first});
  }
  for (const Json& p : progress()) EXPECT_EQ(p["progressId"].get<std::string>(), "a");

  // Once the first has ended, the folder is free again.
  EXPECT_THAT(download({{"url", http_.url("/dl/other.dmg")},
                        {"fileName", "cafe\u0301.pkg"},
                        {"openInstaller", false}}),
              IsOk());
  EXPECT_EQ(qz::testing::read_file(updates() / "cafe\u0301.pkg"), "some other installer\n");
}

// A download given the name of another one's temporary file while that one is being written:
// the temporary file sits in a folder no name can reach, so the second one is refused (one
// download at a time) and, once the first has ended, lands beside the first's installer; the
// first renames and opens only what it verified.
TEST_F(DownloadAppUpdateTest, NoDownloadLandsOnAnotherOnesTemporaryFile) {
  // About five seconds of transfer: time to find the temporary file while it is written.
  https_.set_behaviour({.chunk_delay = 100ms, .chunk_size = 64 * 1024});
  http_.set_file("/dl/other.dmg", "some other installer\n");
  write_file(home_.tool_state_dir() / "open.hold", "");
  auto first = std::make_shared<std::promise<CommandAnswer>>();
  app_.call("download_app_update",
            Json{{"args", {{"url", https_.url("/dl/QZ-2.0.dmg")}, {"checksum", digest_}}}},
            [first](CommandAnswer answer) { first->set_value(std::move(answer)); });
  // The first one's temporary file, while it is being written.
  std::optional<fs::path> partial;
  ASSERT_TRUE(qz::testing::eventually(
      [&] {
        std::error_code ec;
        for (fs::directory_iterator it(updates() / ".partial", ec), end; !ec && it != end;
             it.increment(ec)) {
          partial = it->path();
          return true;
        }
        return false;
      },
      60s));
  const std::string temporary_name = partial->filename().string();
  EXPECT_EQ(partial->parent_path(), updates() / ".partial");
  EXPECT_THAT(download({{"url", http_.url("/dl/other.dmg")},
                        {"fileName", temporary_name},
                        {"openInstaller", false}}),
              ErrorIs("更新包正在下载：QZ-2.0.dmg"));
  EXPECT_THAT(download({{"url", http_.url("/dl/other.dmg")},
                        {"fileName", ".partial"},
                        {"openInstaller", false}}),
              ErrorIs("更新包文件名无效"));

  fs::remove(home_.tool_state_dir() / "open.hold");
  ASSERT_THAT(first->get_future().get(), IsOk());
  EXPECT_THAT(opened_digests(), ElementsAre(digest_));
  EXPECT_TRUE(saved_holds(content_));

  // The same name now: an installer of its own in the update folder; the private folder is
  // gone with the download that needed it.
  ASSERT_THAT(download({{"url", http_.url("/dl/other.dmg")},
                        {"fileName", temporary_name},
                        {"openInstaller", false}}),
              IsOk());
  EXPECT_EQ(update_files(), (std::set<std::string>{"QZ-2.0.dmg", temporary_name}));
  EXPECT_TRUE(saved_holds(content_));
}

TEST_F(DownloadAppUpdateTest, PlainHttpIsOpenedOnlyWithAChecksum) {
  EXPECT_THAT(download({{"url", http_.url("/dl/QZ-2.0.dmg")}, {"progressId", "u"}}),
              ErrorIs("更新地址使用 HTTP 时必须提供 SHA-256 校验值"));
  EXPECT_THAT(download({{"url", http_.url("/dl/QZ-2.0.dmg")}, {"checksum", " "}}),
              ErrorIs("更新地址使用 HTTP 时必须提供 SHA-256 校验值"));
  EXPECT_TRUE(http_.requests().empty());
  EXPECT_FALSE(fs::exists(updates() / "QZ-2.0.dmg"));
  EXPECT_TRUE(open_calls().empty());

  // Saved only, or verified first: both go ahead over plain http.
  EXPECT_THAT(download({{"url", http_.url("/dl/QZ-2.0.dmg")}, {"openInstaller", false}}), IsOk());
  EXPECT_TRUE(open_calls().empty());
  EXPECT_THAT(download({{"url", http_.url("/dl/QZ-2.0.dmg")}, {"checksum", digest_}}), IsOk());
  EXPECT_EQ(open_calls().size(), 1u);
}

TEST_F(DownloadAppUpdateTest, AnUncheckedInstallerIsNotFetchedOverARedirectToPlainHttp) {
  https_.set_redirect("/latest", http_.url("/dl/QZ-2.0.dmg"));
  EXPECT_THAT(download({{"url", https_.url("/latest")}}),
              ErrorIs("更新包下载失败：Unsupported protocol"));
  EXPECT_TRUE(http_.requests().empty());
  EXPECT_TRUE(open_calls().empty());

  // A checksum, or not opening the file, lets the redirect through.
  EXPECT_THAT(download({{"url", https_.url("/latest")}, {"checksum", digest_}}), IsOk());
  EXPECT_THAT(download({{"url", https_.url("/latest")}, {"openInstaller", false}}), IsOk());
  EXPECT_EQ(http_.requests().size(), 2u);
  EXPECT_EQ(open_calls().size(), 1u);
  EXPECT_TRUE(fs::exists(updates() / "latest"));
}

TEST_F(DownloadAppUpdateTest, OpenFailuresKeepTheVerifiedFile) {
  write_file(home_.tool_state_dir() / "open.exit", "3");
  EXPECT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")}, {"checksum", digest_}}),
              ErrorIs("系统安装器启动失败，退出码：Some(3)"));
  EXPECT_TRUE(fs::exists(updates() / "QZ-2.0.dmg"));

  qz::testing::TempDir no_tools;
  ScopedEnv tools("QZ_TEST_TOOLS_DIR", no_tools.path().string());
  EXPECT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")}}),
              ErrorIs("调用系统安装器失败：No such file or directory (os error 2)"));
  EXPECT_TRUE(fs::exists(updates() / "QZ-2.0.dmg"));
}

TEST_F(DownloadAppUpdateTest, FileSystemFailuresHaveTheirTexts) {
  fs::create_directories(updates() / "QZ-2.0.dmg");  // A folder where the file would go.
  EXPECT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")}}),
              ErrorIs("创建更新包文件失败：Is a directory (os error 21)"));
  fs::remove_all(updates());
  write_file(updates(), "not a folder");
  EXPECT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")}}),
              ErrorIs("创建更新目录失败：Not a directory (os error 20)"));
}

TEST_F(DownloadAppUpdateTest, ArgumentsAreReadAsARecord) {
  EXPECT_THAT(
      download({{"checksum", digest_}}),
      ErrorIs("invalid args `args` for command `download_app_update`: missing field `url`"));
  EXPECT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")}, {"openInstaller", "no"}}),
              ErrorIs("invalid args `args` for command `download_app_update`: invalid type: "
                      "string \"no\", expected a boolean"));
  auto as_array = app_.call_and_wait(
      "download_app_update", Json{{"args", Json::array({https_.url("/dl/QZ-2.0.dmg"), nullptr,
                                                        "a.dmg", false, nullptr})}});
  EXPECT_THAT(as_array, IsOk());
  EXPECT_TRUE(fs::exists(updates() / "a.dmg"));
}

// The whole download has a time-out (600 s; shortened here): a server that never answers and
// one that never ends both leave no file.
class UpdateTimeOutTest : public DownloadAppUpdateTest {
 protected:
  UpdateTimeOutTest() { set_update_download_timeout_for_test(3000ms); }
  ~UpdateTimeOutTest() override { set_update_download_timeout_for_test(std::nullopt); }
};

TEST_F(UpdateTimeOutTest, SlowAndEndlessServersEndAtTheTimeOut) {
  https_.set_behaviour({.head_delay = 30s});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")}}),
              ErrorIs("更新包下载失败：Timeout was reached"));
  EXPECT_FALSE(fs::exists(updates() / "QZ-2.0.dmg"));

  https_.set_behaviour({.chunk_delay = 20ms, .chunk_size = 10'000, .endless = true});
  EXPECT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")}}),
              ErrorIs("读取更新包失败：Timeout was reached"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 6s);
  EXPECT_LT(took, 20s);  // Ended by the time-outs: the head would come after 30 s.
  EXPECT_GT(https_.bytes_sent(), 0u);
  EXPECT_TRUE(update_files().empty());
  EXPECT_TRUE(https_.wait_no_active_bodies(10s));
  EXPECT_TRUE(open_calls().empty());
}

// An installer has a size bound (2 GiB; 1 MiB here): a body that announces more is refused
// before a file is made, and one without a length that runs past it is stopped there.
class UpdateSizeBoundTest : public DownloadAppUpdateTest {
 protected:
  UpdateSizeBoundTest() { set_update_size_bound_for_test(1'048'576); }
  ~UpdateSizeBoundTest() override { set_update_size_bound_for_test(std::nullopt); }
};

TEST_F(UpdateSizeBoundTest, ABodyPastTheBoundIsStoppedAndLeavesNoFile) {
  const std::string refused = "更新包过大：超过 1048576 字节，已停止下载";
  struct Case {
    const char* what;
    CdnBehaviour behaviour;
  };
  const Case cases[] = {
      {"announced", {.chunk_size = 64 * 1024}},
      {"without a length", {.chunk_size = 64 * 1024, .send_content_length = false}},
      {"endless", {.chunk_size = 64 * 1024, .endless = true, .send_content_length = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    https_.set_behaviour(c.behaviour);
    EXPECT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")}, {"checksum", digest_}}),
                ErrorIs(refused));
    EXPECT_TRUE(update_files().empty());
    EXPECT_TRUE(open_calls().empty());
  }
  // An installer within the bound still comes down whole.
  set_update_size_bound_for_test(content_.size());
  https_.set_behaviour({.chunk_size = 64 * 1024, .send_content_length = false});
  EXPECT_THAT(download({{"url", https_.url("/dl/QZ-2.0.dmg")}, {"checksum", digest_}}), IsOk());
  EXPECT_TRUE(saved_holds(content_));
}

}  // namespace
}  // namespace qz::commands
