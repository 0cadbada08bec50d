#include "lib/builtin_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "lib/headless_app.h"
#include "lib/page_assets.h"
#include "support/log.h"
#include "support/test_env.h"

namespace qz {
namespace {

using ::testing::ElementsAre;

struct Delivery {
  std::string label;
  std::string event;
  std::vector<std::uint64_t> ids;
  Json payload;
};

class FakeHost : public BuiltinHost {
 public:
  std::optional<commands::CommandAnswer> window_command(std::string_view command,
                                                        const Json& /*args*/,
                                                        std::string_view label) override {
    window_calls.push_back(std::string(command) + "@" + std::string(label));
    if (command == "minimize") return commands::CommandAnswer(Json(nullptr));
    if (command == "title") return commands::CommandAnswer(Json("QZ"));
    return std::nullopt;
  }
  void deliver_event(std::string_view label, std::string_view event,
                     const std::vector<std::uint64_t>& ids, const Json& payload) override {
    deliveries.push_back({std::string(label), std::string(event), ids, payload});
  }
  std::vector<std::string> window_calls;
  std::vector<Delivery> deliveries;
};

class InvokeRouterTest : public ::testing::Test {
 protected:
  InvokeRouterTest()
      : context_(*generated_context(embedded_page_assets())),
        router_(context_, default_registry(), host_) {}

  // Invokes on the headless app's main thread and waits for the answer.
  commands::CommandAnswer call(std::string command, Json args = Json::object(),
                               InvokeCaller caller = {"main", true}) {
    std::promise<commands::CommandAnswer> answer;
    app_.run_on_main([&] {
      router_.invoke(app_.context(), caller, command, std::move(args),
                     [&](commands::CommandAnswer a) { answer.set_value(std::move(a)); });
    });
    return answer.get_future().get();
  }

  testing::ScopedHome home_;
  HeadlessApp app_;
  BuiltinContext context_;
  FakeHost host_;
  InvokeRouter router_;
};

TEST_F(InvokeRouterTest, RefusesBuiltInsThatTheListDoesNotAllow) {
  const std::string_view refused[] = {"plugin:window|hide", "plugin:window|set_size",
                                      "plugin:webview|create_webview_window",
                                      "plugin:webview|internal_toggle_devtools"};
  for (std::string_view command : refused) {
    SCOPED_TRACE(command);
    EXPECT_THAT(call(std::string(command)),
                testing::ErrorIs("Command " + std::string(command) + " not allowed by ACL"));
  }
  EXPECT_THAT(call("plugin:window|minimize", Json::object(), {"main", false}),
              testing::ErrorIs("Command plugin:window|minimize not allowed by ACL"));
  EXPECT_TRUE(host_.window_calls.empty());
}

TEST_F(InvokeRouterTest, AnswersAllowedBuiltInsWithoutHandlerAsNotFound) {
  EXPECT_THAT(call("plugin:orvane-core|start"),
              testing::ErrorIs("Command plugin:orvane-core|start not found"));
  EXPECT_THAT(call("plugin:window|is_enabled"),
              testing::ErrorIs("Command plugin:window|is_enabled not found"));
  EXPECT_THAT(call("plugin:menu|new"), testing::ErrorIs("Command plugin:menu|new not found"));
}

TEST_F(InvokeRouterTest, RunsWindowAndAppCommands) {
  EXPECT_EQ(call("plugin:window|minimize"), Json(nullptr));
  EXPECT_EQ(call("plugin:window|title"), Json("QZ"));
  EXPECT_THAT(host_.window_calls, ElementsAre("minimize@main", "title@main"));
  EXPECT_EQ(call("plugin:app|name"), Json("QZ"));
  EXPECT_EQ(call("plugin:app|version"), Json("1.6.5"));
  EXPECT_EQ(call("plugin:app|identifier"), Json("com.orvane.client"));
}

TEST_F(InvokeRouterTest, ApplicationCommandsAreNeverChecked) {
  // An application command is dispatched even for a caller the list would refuse.
  auto nodes = call("core_nodes", Json::object(), {"other", false});
  ASSERT_THAT(nodes, testing::IsOk());
  EXPECT_EQ((*nodes)[0]["id"], "jp-tokyo-03");
  auto status = call("core_status");
  ASSERT_THAT(status, testing::IsOk());
  EXPECT_EQ((*status)["selected_node"], "jp-tokyo-03");
  EXPECT_THAT(call("core_select_node"),
              testing::ErrorIs("invalid args `nodeId` for command `core_select_node`: command "
                               "core_select_node missing required key nodeId"));
  EXPECT_THAT(call("core_Status"), testing::ErrorIs("Command core_Status not found"));
}

// A page's message of any length makes one bounded line, cut at a character boundary with a
// mark of how much was left out; one within the bound is written whole.
TEST_F(InvokeRouterTest, CutsALongPageLogMessage) {
  log::Capture capture;
  struct Case {
    std::string message;
    std::string line;
  };
  const std::string ni = "\u4f60";  // 3 bytes.
  const Case cases[] = {
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(20 << 20, 'b'), std::string(4096, 'b') + "… (" + std::to_string((20 << 20) - 4096) +
                                       " of " + std::to_string(20 << 20) + " bytes cut)"},
      // 4095 bytes and a character of three that passes the bound: the character goes whole.
      {std::string(4095, 'c') + ni + "d", std::string(4095, 'c') + "… (4 of 4099 bytes cut)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("plugin:log|log", Json{{"level", 3}, {"message", c.message}}), Json(nullptr));
  }
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(records[i].message, cases[i].line) << i;
}

TEST_F(InvokeRouterTest, WritesPageLogLinesIntoTheApplicationLog) {
  log::Capture capture;
  EXPECT_EQ(call("plugin:log|log", Json{{"level", 3}, {"message", "page says hi"}}), Json(nullptr));
  EXPECT_EQ(call("plugin:log|log", Json{{"level", 2}, {"message", "debug is dropped"}}),
            Json(nullptr));
  EXPECT_EQ(call("plugin:log|log", Json{{"level", 5}, {"message", "page failed"}}), Json(nullptr));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::kInfo);
  EXPECT_EQ(records[0].target, "webview");
  EXPECT_EQ(records[0].message, "page says hi");
  EXPECT_EQ(records[1].level, log::Level::kError);
  // One call writes one line: the page cannot begin a line of its own.
  EXPECT_EQ(call("plugin:log|log",
                 Json{{"level", 3},
                      {"message", "x\n[2099-01-01][00:00:00][INFO][webview] FORGED\r\u2028y"}}),
            Json(nullptr));
  ASSERT_EQ(capture.records().size(), 3u);
  EXPECT_EQ(capture.records()[2].message,
            "x\\n[2099-01-01][00:00:00][INFO][webview] FORGED\\r\\u2028y");
  EXPECT_THAT(call("plugin:log|log", Json{{"level", 9}, {"message", "x"}}),
              testing::ErrorIs("invalid args `level` for command `log`: invalid log level 9"));
  EXPECT_THAT(call("plugin:log|log", Json{{"level", 3}}),
              testing::ErrorIs("invalid args `message` for command `log`: command log missing "
                               "required key message"));
}

TEST_F(InvokeRouterTest, PageNumbersOutsideTheirIntegerRangeAreArgumentErrors) {
  auto listened = call("plugin:event|listen", Json{{"event", "tick"}});
  ASSERT_THAT(listened, testing::IsOk());
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"plugin:log|log", Json{{"level", 1e300}, {"message", "x"}},
       "invalid args `level` for command `log`: invalid value: floating point `1e300`, "
       "expected i64"},
      {"plugin:log|log", Json{{"level", -9.3e18}, {"message", "x"}},
       "invalid args `level` for command `log`: invalid value: floating point `-9.3e18`, "
       "expected i64"},
      {"plugin:log|log", Json{{"level", "3"}, {"message", "x"}},
       "invalid args `level` for command `log`: invalid type: string \"3\", expected f64"},
      {"plugin:event|unlisten", Json{{"event", "tick"}, {"eventId", -1}},
       "invalid args `eventId` for command `unlisten`: invalid value: integer `-1`, expected u64"},
      {"plugin:event|unlisten", Json{{"event", "tick"}, {"eventId", 1e300}},
       "invalid args `eventId` for command `unlisten`: invalid value: floating point `1e300`, "
       "expected u64"},
      {"plugin:event|unlisten", Json{{"event", "tick"}, {"eventId", 18446744073709551616.0}},
       "invalid args `eventId` for command `unlisten`: invalid value: floating point "
       "`18446744073709551616.0`, expected u64"},
  };
  log::Capture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_THAT(call(c.command, c.args), testing::ErrorIs(c.error));
  }
  // No body ran: nothing was logged and the listener still hears its event.
  EXPECT_TRUE(capture.records().empty());
  app_.run_on_main([&] { router_.emit("tick", EventTarget::kMain, Json(1)); });
  app_.drain();
  ASSERT_EQ(host_.deliveries.size(), 1u);
  EXPECT_THAT(host_.deliveries[0].ids, ElementsAre(listened->get<std::uint64_t>()));
  // Within range, a page's number is cut to its whole part as before.
  EXPECT_EQ(call("plugin:log|log", Json{{"level", 3.7}, {"message", "cut"}}), Json(nullptr));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::kInfo);
}

TEST_F(InvokeRouterTest, DeliversEventsToTheListenersOfTheirTarget) {
  auto first = call("plugin:event|listen", Json{{"event", "download://progress"}});
  auto second = call("plugin:event|listen", Json{{"event", "download://progress"}});
  auto other = call("plugin:event|listen", Json{{"event", "other"}});
  ASSERT_THAT(first, testing::IsOk());
  ASSERT_THAT(second, testing::IsOk());
  ASSERT_THAT(other, testing::IsOk());
  const auto a = first->get<std::uint64_t>(), b = second->get<std::uint64_t>();

  EXPECT_EQ(call("plugin:event|emit", Json{{"event", "download://progress"}, {"payload", 5}}),
            Json(nullptr));
  ASSERT_EQ(host_.deliveries.size(), 1u);
  EXPECT_EQ(host_.deliveries[0].label, "main");
  EXPECT_EQ(host_.deliveries[0].event, "download://progress");
  EXPECT_THAT(host_.deliveries[0].ids, ElementsAre(a, b));
  EXPECT_EQ(host_.deliveries[0].payload, Json(5));

  EXPECT_EQ(call("plugin:event|unlisten", Json{{"event", "download://progress"}, {"eventId", a}}),
            Json(nullptr));
  app_.run_on_main([&] { router_.emit("download://progress", EventTarget::kMain, Json("x")); });
  app_.drain();
  ASSERT_EQ(host_.deliveries.size(), 2u);
  EXPECT_THAT(host_.deliveries[1].ids, ElementsAre(b));

  EXPECT_EQ(call("plugin:event|emit_to",
                 Json{{"target", "settings"}, {"event", "other"}, {"payload", nullptr}}),
            Json(nullptr));
  EXPECT_EQ(host_.deliveries.size(), 2u);  // No listener in the window "settings".
  EXPECT_EQ(call("plugin:event|emit_to",
                 Json{{"target", Json{{"kind", "WebviewWindow"}, {"label", "main"}}},
                      {"event", "other"}}),
            Json(nullptr));
  ASSERT_EQ(host_.deliveries.size(), 3u);
  EXPECT_THAT(host_.deliveries[2].ids, ElementsAre(other->get<std::uint64_t>()));

  EXPECT_THAT(call("plugin:event|listen", Json{{"event", "bad name"}}),
              testing::ErrorContains("invalid args `event` for command `listen`"));
}

}  // namespace
}  // namespace qz
