// What the stand-in core received, for tests to read back: one JSON object per line in the
// file named by QZ_TESTCORE_RECORD (created owner-only, appended to).
//
//   {"event":"start","argv":[...],"env":{"CLASH_OVERRIDE_SECRET":"..." or null,...}}
//   {"event":"listening","controller":"127.0.0.1:9090","config":"<the configuration it read>"}
//   {"event":"request","method":"PUT","path":"/proxies/a%2Fb%20c","query":"","authorization":null,"body":"{...}"}
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qz::testcore {

// Opens the record file; without a path nothing is recorded.
void open_record(const std::string& path);
// Appends one line; safe from any thread.
void record(const nlohmann::ordered_json& entry);

}  // namespace qz::testcore
