#include "support/json_record.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/dto/dto.h"
#include "support/test_env.h"

namespace qz::json_record {
namespace {

using core::DesktopConfigUpdateArgs;
using core::DesktopExternalProviderArgs;
using core::DesktopProxyChangeArgs;
using core::DesktopSetupArgs;
using qz::testing::ErrorIs;
using qz::testing::IsOk;

TEST(JsonRecordTest, ReportsTheReadersStandardMessages) {
  struct Case {
    const char* what;
    const char* json;
    std::string error;
  };
  const Case cases[] = {
      {"u16 out of range", R"({"configYaml":"a","mixedPort":70000})",
       "invalid value: integer `70000`, expected u16"},
      {"u16 given as digits", R"({"configYaml":"a","mixedPort":"7890"})",
       "invalid type: string \"7890\", expected u16"},
      {"negative u16", R"({"configYaml":"a","mixedPort":-1})",
       "invalid value: integer `-1`, expected u16"},
      {"fraction for u16", R"({"configYaml":"a","mixedPort":1.5})",
       "invalid type: floating point `1.5`, expected u16"},
      {"chain entry without port",
       R"({"configYaml":"a","chainProxyConfig":{"enabled":true,"entries":[
           {"id":"1","name":"n","protocol":"socks5","server":"h"}]}})",
       "missing field `port`"},
      {"required key absent", R"({"mode":"rule"})", "missing field `configYaml`"},
      {"wrong type for a text", R"({"configYaml":5})",
       "invalid type: integer `5`, expected a string"},
      {"wrong type for a bool", R"({"configYaml":"a","tunEnabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"wrong type for a list", R"({"configYaml":"a","dnsNameservers":"1.1.1.1"})",
       "invalid type: string \"1.1.1.1\", expected a sequence"},
      {"list element of the wrong type", R"({"configYaml":"a","dnsNameservers":["a",null]})",
       "invalid type: null, expected a string"},
      {"map of the wrong type", R"({"configYaml":"a","selectedMap":[]})",
       "invalid type: sequence, expected a map"},
      {"map value not a text", R"({"configYaml":"a","selectedMap":{"g":true}})",
       "invalid type: boolean `true`, expected a string"},
      {"record given as a bare number", "5",
       "invalid type: integer `5`, expected struct DesktopSetupArgs"},
      {"record given as a text", R"("x\"y")",
       "invalid type: string \"x\\\"y\", expected struct DesktopSetupArgs"},
      {"record given as null", "null", "invalid type: null, expected struct DesktopSetupArgs"},
      {"nested record of the wrong kind", R"({"configYaml":"a","customRuleConfig":true})",
       "invalid type: boolean `true`, expected struct DesktopCustomRuleConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(read<DesktopSetupArgs>(Json::parse(c.json)), ErrorIs(c.error));
  }
}

TEST(JsonRecordTest, ReadsTheArrayFormWithExactLength) {
  struct Case {
    const char* json;
    std::string error;  // Empty: accepted.
  };
  const Case cases[] = {
      {R"(["g","p"])", ""},
      {R"(["g"])", "invalid length 1, expected struct DesktopProxyChangeArgs with 2 elements"},
      {R"([])", "invalid length 0, expected struct DesktopProxyChangeArgs with 2 elements"},
      {R"(["g","p","x"])", "invalid length 3, expected fewer elements in array"},
      {R"([1,"p"])", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto result = read<DesktopProxyChangeArgs>(Json::parse(c.json));
    if (c.error.empty()) {
      ASSERT_THAT(result, IsOk());
      EXPECT_EQ(result->group_name, "g");
      EXPECT_EQ(result->proxy_name, "p");
    } else {
      EXPECT_THAT(result, ErrorIs(c.error));
    }
  }
  EXPECT_THAT(
      read<DesktopExternalProviderArgs>(Json::array()),
      ErrorIs("invalid length 0, expected struct DesktopExternalProviderArgs with 1 element"));
}

TEST(JsonRecordTest, OptionalKeysAbsentOrNullAreNotGivenAndUnknownKeysAreSkipped) {
  auto only_yaml =
      read<DesktopSetupArgs>(Json::parse(R"({"configYaml":"y","extra":{"deep":[1]}})"));
  ASSERT_THAT(only_yaml, IsOk());
  EXPECT_EQ(only_yaml->config_yaml, "y");
  EXPECT_FALSE(only_yaml->tun_enabled.has_value());
  EXPECT_FALSE(only_yaml->mixed_port.has_value());
  EXPECT_FALSE(only_yaml->chain_proxy_config.has_value());

  auto null_tun = read<DesktopSetupArgs>(Json::parse(R"({"configYaml":"y","tunEnabled":null})"));
  ASSERT_THAT(null_tun, IsOk());
  EXPECT_FALSE(null_tun->tun_enabled.has_value());

  // Optional values in the array form may be null, but their element must be there.
  Json sixteen = Json::array({"y"});
  for (int i = 1; i < 16; ++i) sixteen.push_back(nullptr);
  sixteen[7] = 8080;
  auto array_form = read<DesktopSetupArgs>(sixteen);
  ASSERT_THAT(array_form, IsOk());
  EXPECT_EQ(array_form->mixed_port, 8080);
  sixteen.erase(15);
  EXPECT_THAT(read<DesktopSetupArgs>(sixteen),
              ErrorIs("invalid length 15, expected struct DesktopSetupArgs with 16 elements"));
}

TEST(JsonRecordTest, AnyValueKeyTakesNullAsAValueButMustBePresent) {
  auto with_null = read<DesktopConfigUpdateArgs>(Json::parse(R"({"config":null})"));
  ASSERT_THAT(with_null, IsOk());
  EXPECT_TRUE(with_null->config.is_null());
  auto with_object = read<DesktopConfigUpdateArgs>(Json::parse(R"({"config":{"mode":"global"}})"));
  ASSERT_THAT(with_object, IsOk());
  EXPECT_EQ(with_object->config["mode"], "global");
  EXPECT_THAT(read<DesktopConfigUpdateArgs>(Json::object()), ErrorIs("missing field `config`"));
}

TEST(JsonRecordTest, TextsAreTakenExactlyAsSent) {
  auto args = read<DesktopProxyChangeArgs>(Json::parse(R"({"groupName":"  G ","proxyName":""})"));
  ASSERT_THAT(args, IsOk());
  EXPECT_EQ(args->group_name, "  G ");
  EXPECT_EQ(args->proxy_name, "");
}

TEST(JsonRecordTest, WholeNumbersAreCutAndRangeChecked) {
  struct Case {
    const char* what;
    Json value;
    std::string error;  // Empty: accepted.
    long long whole = 0;
  };
  const Case i32_cases[] = {
      {"a fraction is cut", Json(3.7), "", 3},
      {"towards zero", Json(-3.7), "", -3},
      {"highest with a fraction", Json(2147483647.9), "", 2147483647},
      {"lowest with a fraction", Json(-2147483648.9), "", -2147483648LL},
      {"one past the highest", Json(2147483648LL),
       "invalid value: integer `2147483648`, expected i32"},
      {"one below the lowest", Json(-2147483649.0),
       "invalid value: floating point `-2147483649.0`, expected i32"},
      {"huge", Json(1e300), "invalid value: floating point `1e300`, expected i32"},
      {"huge negative", Json(-1e300), "invalid value: floating point `-1e300`, expected i32"},
      {"infinite", Json(HUGE_VAL), "invalid value: floating point `inf`, expected i32"},
      {"not a number", Json(std::nan("")), "invalid value: floating point `nan`, expected i32"},
      {"digits", Json("5"), "invalid type: string \"5\", expected f64"},
      {"null", Json(nullptr), "invalid type: null, expected f64"},
  };
  for (const Case& c : i32_cases) {
    SCOPED_TRACE(c.what);
    auto result = read<WholeNumber<int>>(c.value);
    if (c.error.empty()) {
      ASSERT_THAT(result, IsOk());
      EXPECT_EQ(result->value, c.whole);
    } else {
      EXPECT_THAT(result, ErrorIs(c.error));
    }
  }
  EXPECT_THAT(read<WholeNumber<std::uint64_t>>(Json(-1)),
              ErrorIs("invalid value: integer `-1`, expected u64"));
  EXPECT_THAT(read<WholeNumber<std::uint64_t>>(Json(-1.5)),
              ErrorIs("invalid value: floating point `-1.5`, expected u64"));
  EXPECT_THAT(read<WholeNumber<std::uint64_t>>(Json(18446744073709551616.0)),
              ErrorIs("invalid value: floating point `18446744073709551616.0`, expected u64"));
  EXPECT_EQ(read<WholeNumber<std::uint64_t>>(Json(std::uint64_t{18446744073709551615u}))->value,
            18446744073709551615u);
  EXPECT_EQ(read<WholeNumber<std::int64_t>>(Json(-9223372036854775807LL - 1))->value,
            -9223372036854775807LL - 1);
  EXPECT_THAT(read<WholeNumber<std::int64_t>>(Json(9223372036854775808.0)),
              ErrorIs("invalid value: floating point `9223372036854775808.0`, expected i64"));
  EXPECT_THAT(read<WholeNumber<std::uint16_t>>(Json(65536)),
              ErrorIs("invalid value: integer `65536`, expected u16"));
  EXPECT_EQ(read<WholeNumber<std::uint16_t>>(Json(65535.5))->value, 65535);
}

}  // namespace
}  // namespace qz::json_record
