#include "lib/window_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/json.h"
#include "support/log.h"
#include "support/system_tools.h"
#include "support/test_env.h"

namespace qz {
namespace {

using ::testing::ElementsAre;

// Records the opener's calls; `exit_code` decides how the opener ends.
class RecordingTools : public SystemTools {
 public:
  std::string tool_path(Tool) override { return "open"; }
  Result<ProcessOutput> run(Tool tool, const std::vector<std::string>& args,
                            const ProcessOptions&) override {
    if (tool == Tool::kOpen) opened.push_back(args.at(0));
    ProcessOutput out;
    out.exit_code = exit_code;
    return out;
  }
  int exit_code = 0;
  std::vector<std::string> opened;
};

class NewWindowRequestTest : public ::testing::Test {
 protected:
  NewWindowRequestTest() { set_system_tools_for_test(&tools_); }
  ~NewWindowRequestTest() override { set_system_tools_for_test(nullptr); }
  RecordingTools tools_;
};

TEST_F(NewWindowRequestTest, OpensExternalLinksOutsideAndDeniesTheWindow) {
  log::Capture capture;
  EXPECT_EQ(handle_new_window_request("mailto:support@example.com"), NewWindowDecision::kDeny);
  EXPECT_EQ(handle_new_window_request("https://example.com/pay?token=abc"),
            NewWindowDecision::kDeny);
  EXPECT_THAT(tools_.opened,
              ElementsAre("mailto:support@example.com", "https://example.com/pay?token=abc"));
  EXPECT_THAT(capture.messages(), ElementsAre("已从新窗口请求打开外部链接 url=[external-url]",
                                              "已从新窗口请求打开外部链接 url=[external-url]"));
  EXPECT_FALSE(capture.contains("example.com"));
}

TEST_F(NewWindowRequestTest, DeniesAlsoWhenTheSystemCannotOpenIt) {
  log::Capture capture;
  tools_.exit_code = 1;
  EXPECT_EQ(handle_new_window_request("tel:+123"), NewWindowDecision::kDeny);
  EXPECT_THAT(capture.messages(),
              ElementsAre("新窗口请求打开外部链接失败 url=[external-url] reason="
                          "系统打开链接失败，退出码：Some(1)"));
}

TEST_F(NewWindowRequestTest, HandsTheSystemExactlyTheTextThatWasChecked) {
  // The parse ignores blanks and control characters around a URL; the opener never sees them
  // either (a leading "\x01-" or a trailing line break is not part of what was checked).
  EXPECT_EQ(handle_new_window_request(" \x01https://example.com/a\n"), NewWindowDecision::kDeny);
  EXPECT_EQ(handle_new_window_request("\tweixin://dl/x \r\n"), NewWindowDecision::kDeny);
  EXPECT_THAT(tools_.opened, ElementsAre("https://example.com/a", "weixin://dl/x"));
}

TEST(MainFrameRulesTest, BlockTopDocumentsOutsideTheAllowedOrigins) {
  const std::vector<std::string> origins = {"qz://localhost", "http://127.0.0.1:8080"};
  const Json rules = *parse_json(main_frame_filter_rules(origins));
  const Json top = {{"resource-type", Json::array({"document"})},
                    {"load-context", Json::array({"top-frame"})}};
  auto rule = [&](std::string_view filter, std::string_view action) {
    Json trigger = top;
    trigger["url-filter"] = filter;
    return Json{{"trigger", trigger}, {"action", {{"type", action}}}};
  };
  EXPECT_EQ(rules, Json::array({rule(".*", "block"),
                                rule("^qz://localhost$", "ignore-previous-rules"),
                                rule("^qz://localhost/", "ignore-previous-rules"),
                                rule("^http://127\\.0\\.0\\.1:8080$", "ignore-previous-rules"),
                                rule("^http://127\\.0\\.0\\.1:8080/", "ignore-previous-rules")}));
}

TEST(MainFrameRulesTest, KnowsWhatLiesBelowAnOrigin) {
  EXPECT_TRUE(is_document_of_origin("qz://localhost/index.html", "qz://localhost"));
  EXPECT_TRUE(is_document_of_origin("qz://localhost", "qz://localhost"));
  EXPECT_FALSE(is_document_of_origin("qz://localhostx/index.html", "qz://localhost"));
  EXPECT_FALSE(is_document_of_origin("qz://localhost.evil.com/", "qz://localhost"));
  EXPECT_FALSE(is_document_of_origin("http://127.0.0.1:80800/", "http://127.0.0.1:8080"));
  EXPECT_TRUE(is_document_of_origin("http://127.0.0.1:8080/p?start", "http://127.0.0.1:8080"));
}

TEST(MainFrameRulesTest, KnowsWhichDocumentsAreFetched) {
  for (std::string_view uri : {"http://127.0.0.1:8080/a", "https://example.com/", "HTTPS://x/"}) {
    EXPECT_TRUE(is_fetched_document_uri(uri)) << uri;
  }
  for (std::string_view uri :
       {"about:blank", "about:srcdoc", "data:text/html,<p>x", "blob:qz://localhost/1-2",
        "javascript:alert(1)", "file:///etc/hostname", "qz://localhost/index.html", "httpx://a/",
        "ahttp://a/", "http", ""}) {
    EXPECT_FALSE(is_fetched_document_uri(uri)) << uri;
  }
}

TEST(MainFrameRulesTest, RecognisesAttachments) {
  for (std::string_view value : {"attachment", "attachment; filename=dropped.command",
                                 "  Attachment ;filename=x", "ATTACHMENT"}) {
    EXPECT_TRUE(is_attachment_disposition(value)) << value;
  }
  for (std::string_view value : {"inline", "inline; filename=attachment", "", "attachments",
                                 "form-data; name=attachment"}) {
    EXPECT_FALSE(is_attachment_disposition(value)) << value;
  }
}

TEST_F(NewWindowRequestTest, LeavesOtherSchemesToTheShell) {
  for (std::string_view url :
       {"file:///etc/passwd", "ftp://example.com/x", "qz://localhost/a", "not a url"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(handle_new_window_request(url), NewWindowDecision::kAllow);
  }
  EXPECT_TRUE(tools_.opened.empty());
  EXPECT_EQ(redact_external_url("https://secret.example/?k=v"), "[external-url]");
}

}  // namespace
}  // namespace qz
