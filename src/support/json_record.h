// Reading JSON values into plain records, with the JSON reader's standard English messages:
//
//   missing field `port`
//   invalid type: string "7890", expected u16
//   invalid value: integer `70000`, expected u16
//   invalid length 1, expected struct DesktopProxyChangeArgs with 2 elements
//   invalid length 3, expected fewer elements in array
//
// A record is read from a JSON object (keys matched exactly, unknown keys skipped, null or
// absent meaning "not given" for std::optional members) or from a JSON array of its values in
// declaration order. A record type opts in by specialising RecordFields:
//
//   template <> struct qz::json_record::RecordFields<ProxyChange> {
//     static constexpr std::string_view kName = "DesktopProxyChangeArgs";
//     static constexpr auto kFields = std::make_tuple(field("groupName", &ProxyChange::group),
//                                                     field("proxyName", &ProxyChange::proxy));
//   };
//
// Member types: std::string, bool, unsigned integers, double, WholeNumber<Int>, Json (any value,
// taken as is), std::vector<T>, std::map<std::string, std::string>, std::optional<T> and other
// records.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace qz::json_record {

// How the reader names a value it did not expect: "string \"a\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_unexpected(const Json& value);

std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string missing_field(std::string_view key);

template <typename T>
struct RecordFields;  // Specialise for each record type.

template <typename Record, typename Member>
struct Field {
  std::string_view key;
  Member Record::*member;
};

template <typename Record, typename Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

template <typename T>
struct Reader;

template <typename T>
Result<T> read(const Json& value) {
  return Reader<T>::read(value);
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <>
struct Reader<std::string> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct Reader<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct Reader<double> {
  static Result<double> read(const Json& v) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

template <typename T>
requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>) struct Reader<T> {
  static constexpr std::string_view expected() {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    return "u64";
  }
  static Result<T> read(const Json& v) {
    if (v.is_number_integer()) {
      if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) {
        return fail(invalid_value(v, expected()));
      }
      const auto n = v.get<std::uint64_t>();
      if (n > std::numeric_limits<T>::max()) return fail(invalid_value(v, expected()));
      return static_cast<T>(n);
    }
    return fail(invalid_type(v, expected()));
  }
};

// Any JSON number, cut to its whole part and taken as the integer type Int: the form for the
// numbers of a page, which knows no integers (the shell's own built-ins take 3.5 as 3). A number
// whose whole part lies outside Int (1e300, -1 for an unsigned type) is an invalid value
// ("invalid value: floating point `1e300`, expected i32"), so the conversion is always defined.
template <typename Int>
requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>) struct WholeNumber {
  Int value = 0;
};

template <typename Int>
struct Reader<WholeNumber<Int>> {
  static std::string expected() {
    return fmt::format("{}{}", std::is_signed_v<Int> ? 'i' : 'u', sizeof(Int) * 8);
  }
  static Result<WholeNumber<Int>> read(const Json& v) {
    using Limits = std::numeric_limits<Int>;
    if (v.is_number_integer()) {
      const bool fits = v.is_number_unsigned() ? std::in_range<Int>(v.get<std::uint64_t>())
                                               : std::in_range<Int>(v.get<std::int64_t>());
      if (!fits) return fail(invalid_value(v, expected()));
      return WholeNumber<Int>{v.get<Int>()};
    }
    if (v.is_number_float()) {
      // Int's range in doubles: its lowest value is 0 or -2^digits, one past its highest is
      // 2^digits, all exact. NaN compares false and fails.
      const double whole = std::trunc(v.get<double>());
      const double lowest = static_cast<double>(Limits::min());
      const double past_highest = std::ldexp(1.0, Limits::digits);
      if (!(whole >= lowest && whole < past_highest)) return fail(invalid_value(v, expected()));
      return WholeNumber<Int>{static_cast<Int>(whole)};
    }
    return fail(invalid_type(v, "f64"));
  }
};

template <>
struct Reader<Json> {
  static Result<Json> read(const Json& v) { return v; }
};

template <typename T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = Reader<T>::read(v);
    if (!inner) return fail(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <typename T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const Json& element : v) {
      auto item = Reader<T>::read(element);
      if (!item) return fail(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
};

template <>
struct Reader<std::map<std::string, std::string>> {
  static Result<std::map<std::string, std::string>> read(const Json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto value = Reader<std::string>::read(it.value());
      if (!value) return fail(value.error());
      out[it.key()] = std::move(*value);
    }
    return out;
  }
};

// Records.
template <typename T>
requires requires { RecordFields<T>::kFields; }
struct Reader<T> {
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(RecordFields<T>::kFields)>;

  static std::string struct_name() { return fmt::format("struct {}", RecordFields<T>::kName); }

  template <typename Member>
  static bool required() {
    return !IsOptional<Member>::value;
  }

  static Result<T> read(const Json& v) {
    if (v.is_object()) return read_object(v);
    if (v.is_array()) return read_array(v);
    return fail(invalid_type(v, struct_name()));
  }

  static Result<T> read_object(const Json& v) {
    T record{};
    std::array<bool, kCount> seen{};
    std::string error;
    for (auto it = v.begin(); it != v.end() && error.empty(); ++it) {
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (error.empty() && !seen[index] && f.key == it.key()) {
                    seen[index] = true;
                    using Member = std::remove_cvref_t<decltype(record.*(f.member))>;
                    auto value = Reader<Member>::read(it.value());
                    if (value) {
                      record.*(f.member) = std::move(*value);
                    } else {
                      error = value.error();
                    }
                  }
                  ++index;
                }(),
                ...);
          },
          RecordFields<T>::kFields);
    }
    if (!error.empty()) return fail(error);
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using Member = std::remove_cvref_t<decltype(record.*(f.member))>;
                if (error.empty() && !seen[index] && required<Member>())
                  error = missing_field(f.key);
                ++index;
              }(),
              ...);
        },
        RecordFields<T>::kFields);
    if (!error.empty()) return fail(error);
    return record;
  }

  static Result<T> read_array(const Json& v) {
    T record{};
    std::string error;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!error.empty()) return;
                if (index >= v.size()) {
                  error = fmt::format("invalid length {}, expected {} with {} element{}", index,
                                      struct_name(), kCount, kCount == 1 ? "" : "s");
                  return;
                }
                using Member = std::remove_cvref_t<decltype(record.*(f.member))>;
                auto value = Reader<Member>::read(v[index]);
                if (value) {
                  record.*(f.member) = std::move(*value);
                } else {
                  error = value.error();
                }
                ++index;
              }(),
              ...);
        },
        RecordFields<T>::kFields);
    if (!error.empty()) return fail(error);
    if (v.size() > kCount) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    }
    return record;
  }
};

}  // namespace qz::json_record
