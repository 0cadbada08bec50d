#include "core/runtime/runtime_stats.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "support/text.h"

namespace qz::core {
namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

constexpr std::string_view kTunDiagLine =
    "{} TUN诊断 运行时连接 active={} up={} down={} youtubeLike={} googleLike={} browserLike={} "
    "directLike={} proxyLike={}";

constexpr std::array<std::string_view, 6> kYoutubeMarks = {"youtube", "youtu.be", "googlevideo",
                                                           "ytimg",   "ggpht",    "youtubei"};
constexpr std::array<std::string_view, 4> kGoogleMarks = {"google", "gstatic", "googleapis",
                                                          "googleusercontent"};
constexpr std::array<std::string_view, 5> kBrowserMarks = {"chrome", "msedge", "edge", "firefox",
                                                           "browser"};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxCount - b ? kMaxCount : a + b;
}

const SortedJson* member(const SortedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const SortedJson& object, std::string_view key) {
  const SortedJson* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

bool contains_any(std::string_view text, std::span<const std::string_view> marks) {
  for (std::string_view mark : marks) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// Digits at text[at, at + count) as a number; nothing when any byte is not a digit.
std::optional<unsigned> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

bool is_leap_year(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(long year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
long days_from_civil(long year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<long>(day_of_era) - 719468;
}

}  // namespace

std::optional<std::uint64_t> json_number_field(const SortedJson& object, std::string_view key) {
  const SortedJson* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (!(number >= 0.0)) return std::nullopt;
    // 2^64 is the first double beyond the range.
    if (number >= 18446744073709551616.0) return kMaxCount;
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

std::optional<std::string> json_trimmed_string(const SortedJson& object, std::string_view key) {
  const std::string* text = text_member(object, key);
  if (text == nullptr) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

ConnectionsStats parse_connections_stats(const SortedJson& reply) {
  std::optional<std::uint64_t> reported_upload = json_number_field(reply, "uploadTotal");
  if (!reported_upload) reported_upload = json_number_field(reply, "upload_total");
  std::optional<std::uint64_t> reported_download = json_number_field(reply, "downloadTotal");
  if (!reported_download) reported_download = json_number_field(reply, "download_total");

  ConnectionsStats stats;
  if (const SortedJson* connections = member(reply, "connections");
      connections != nullptr && connections->is_array()) {
    for (const SortedJson& connection : *connections) {
      stats.upload_sum =
          saturating_add(stats.upload_sum, json_number_field(connection, "upload").value_or(0));
      stats.download_sum =
          saturating_add(stats.download_sum, json_number_field(connection, "download").value_or(0));
    }
  }
  stats.upload_total = std::max(reported_upload.value_or(0), stats.upload_sum);
  stats.download_total = std::max(reported_download.value_or(0), stats.download_sum);
  return stats;
}

ConnectionRow connection_row_from_reply(const SortedJson& connection) {
  static const SortedJson kNoMetadata = SortedJson::object();
  const SortedJson* metadata_member = member(connection, "metadata");
  const SortedJson& metadata =
      metadata_member != nullptr && metadata_member->is_object() ? *metadata_member : kNoMetadata;

  std::optional<std::string> host_name = json_trimmed_string(metadata, "host");
  if (!host_name) host_name = json_trimmed_string(metadata, "remoteDestination");
  if (!host_name) host_name = json_trimmed_string(metadata, "destinationIP");
  const std::string name = host_name.value_or(std::string(kUnknownConnectionHost));
  const std::optional<std::string> port = json_trimmed_string(metadata, "destinationPort");

  ConnectionRow row;
  row.host = port ? name + ":" + *port : name;
  row.process = json_trimmed_string(metadata, "process").value_or("");
  if (!row.process.empty()) {
    row.app = row.process;
  } else {
    row.app = json_trimmed_string(metadata, "sniffHost").value_or(name);
  }
  row.destination_ip = json_trimmed_string(metadata, "destinationIP").value_or("");

  const std::string* id = text_member(connection, "id");
  row.id = id != nullptr ? *id : row.host;
  const std::string* rule = text_member(connection, "rule");
  row.rule = rule != nullptr ? *rule : "MATCH";
  const std::string* rule_payload = text_member(connection, "rulePayload");
  row.rule_payload = rule_payload != nullptr ? *rule_payload : "";
  if (const SortedJson* chains = member(connection, "chains");
      chains != nullptr && chains->is_array()) {
    for (const SortedJson& link : *chains) {
      if (link.is_string()) row.chains.push_back(link.get<std::string>());
    }
  }
  row.node = row.chains.empty() ? "DIRECT" : row.chains.front();
  row.upload = json_number_field(connection, "upload").value_or(0);
  row.download = json_number_field(connection, "download").value_or(0);
  const std::string* start = text_member(connection, "start");
  row.start = start != nullptr ? *start : "";
  return row;
}

SortedJson connection_row_json(const ConnectionRow& row) {
  SortedJson out = SortedJson::object();
  out["id"] = row.id;
  out["host"] = row.host;
  out["app"] = row.app;
  out["destinationIP"] = row.destination_ip;
  out["process"] = row.process;
  out["rule"] = row.rule;
  out["rulePayload"] = row.rule_payload;
  out["node"] = row.node;
  out["chains"] = row.chains;
  out["upload"] = row.upload;
  out["download"] = row.download;
  out["uploadSpeed"] = row.upload_speed;
  out["downloadSpeed"] = row.download_speed;
  out["start"] = row.start;
  return out;
}

std::uint64_t rounded_count(double value) {
  const double rounded = std::round(value);
  if (!(rounded > 0.0)) return 0;
  if (rounded >= 18446744073709551616.0) return kMaxCount;
  return static_cast<std::uint64_t>(rounded);
}

double byte_rate_to_mbps(double bytes_per_second) {
  return std::round(bytes_per_second * 8.0 / 1'000'000.0 * 10.0) / 10.0;
}

std::uint64_t traffic_delta(std::uint64_t previous_total, std::uint64_t previous_sum,
                            std::uint64_t total, std::uint64_t sum) {
  const std::uint64_t total_growth = total > previous_total ? total - previous_total : 0;
  if (sum < previous_sum) return total_growth;
  return std::max(total_growth, sum - previous_sum);
}

std::optional<double> parse_connection_start(std::string_view start) {
  const std::string_view text = trim(start);
  if (text.size() < 20) return std::nullopt;
  const auto year = digits_at(text, 0, 4);
  const auto month = digits_at(text, 5, 2);
  const auto day = digits_at(text, 8, 2);
  const auto hour = digits_at(text, 11, 2);
  const auto minute = digits_at(text, 14, 2);
  const auto second = digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }

  std::size_t zone_at = 19;
  double fraction = 0.0;
  if (text[19] == '.') {
    double weight = 0.1;
    zone_at = 20;
    while (zone_at < text.size() && text[zone_at] >= '0' && text[zone_at] <= '9') {
      fraction += (text[zone_at] - '0') * weight;
      weight /= 10.0;
      ++zone_at;
    }
  }
  if (zone_at >= text.size()) return std::nullopt;

  long offset = 0;
  const char sign = text[zone_at];
  if (sign == '+' || sign == '-') {
    const auto offset_hours = digits_at(text, zone_at + 1, 2);
    const auto offset_minutes = digits_at(text, zone_at + 4, 2);
    if (!offset_hours || !offset_minutes || text[zone_at + 3] != ':' || *offset_hours > 23 ||
        *offset_minutes > 59) {
      return std::nullopt;
    }
    offset = static_cast<long>(*offset_hours * 3600 + *offset_minutes * 60);
    if (sign == '-') offset = -offset;
  } else if (sign != 'Z') {
    return std::nullopt;
  }

  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const long whole = days_from_civil(*year, *month, *day) * 86400 +
                     static_cast<long>(*hour * 3600 + *minute * 60 + *second) - offset;
  return static_cast<double>(whole) + fraction;
}

ConnectionSpeeds first_seen_speeds(std::string_view start, std::uint64_t upload,
                                   std::uint64_t download, double now) {
  const std::optional<double> started = parse_connection_start(start);
  if (!started || !(now >= 0.0)) return {};
  const double age = now - *started;
  if (!std::isfinite(age) || age < 0.2 || age > 8.0) return {};
  return ConnectionSpeeds{static_cast<double>(upload) / age, static_cast<double>(download) / age};
}

std::string runtime_connection_key(const ConnectionRow& row) {
  std::string_view rule = trim(row.rule);
  if (rule.empty()) rule = "MATCH";
  std::string chains;
  for (std::size_t i = 0; i < row.chains.size(); ++i) {
    if (i > 0) chains += '>';
    chains += row.chains[i];
  }
  return ascii_lower(fmt::format("{} {} {} {} {} {}", trim(row.host), trim(row.process),
                                 trim(row.app), rule, trim(row.rule_payload), chains));
}

TunDiagCounts count_tun_diag_kinds(const std::vector<ConnectionRow>& rows) {
  TunDiagCounts counts;
  counts.active = rows.size();
  for (const ConnectionRow& row : rows) {
    const std::string key = runtime_connection_key(row);
    if (contains_any(key, kYoutubeMarks)) ++counts.youtube_like;
    if (contains_any(key, kGoogleMarks)) ++counts.google_like;
    const std::string software =
        ascii_lower(fmt::format("{} {}", trim(row.process), trim(row.app)));
    if (contains_any(software, kBrowserMarks)) ++counts.browser_like;

    std::string_view node = trim(row.node);
    if (node.empty()) node = "DIRECT";
    const std::string node_upper = ascii_upper(node);
    bool direct = node_upper == "DIRECT" || node_upper == "REJECT" || node_upper == "REJECT-DROP";
    // The pieces of the chains joined with ">" and split again, as the page shows them.
    for (const std::string& link : row.chains) {
      std::string_view rest = link;
      while (!direct) {
        const std::size_t cut = rest.find('>');
        if (ascii_upper(trim(rest.substr(0, cut))) == "DIRECT") direct = true;
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
    }
    if (direct) {
      ++counts.direct_like;
    } else {
      ++counts.proxy_like;
    }
  }
  return counts;
}

std::string tun_diag_signature(const TunDiagCounts& counts, const ConnectionsStats& stats) {
  return fmt::format("{}:{}:{}:{}:{}:{}:{}:{}", counts.active, counts.youtube_like,
                     counts.google_like, counts.browser_like, counts.direct_like, counts.proxy_like,
                     stats.upload_total, stats.download_total);
}

std::string tun_diag_line(const TunDiagCounts& counts, const ConnectionsStats& stats) {
  return fmt::format(kTunDiagLine, "macOS", counts.active, stats.upload_total, stats.download_total,
                     counts.youtube_like, counts.google_like, counts.browser_like,
                     counts.direct_like, counts.proxy_like);
}

std::string_view empty_runtime_payload() {
  return R"({"traffic":{"up":0,"down":0,"sessionUp":0,"sessionDown":0,"sessionTotal":0,)"
         R"("uploadMbps":0,"downloadMbps":0},"connections":{"uploadTotal":0,"downloadTotal":0,)"
         R"("activeCount":0,"connections":[]},"memory":{"inuse":0,"oslimit":0},"logs":[],)"
         R"("activeConnectionCount":0})";
}

}  // namespace qz::core
