// The page-side half of the command bridge and the messages it exchanges with the shell.
//
// The shell injects bridge_script() into the top frame of the application's own page only.
// The script captures a per-window random token and exposes window.__QZ__ with
// invoke(command, args) -> Promise, listen(event, callback) -> Promise<unlisten> and
// emit(event, payload). Each call is posted as one JSON text
// {"token": ..., "command": ..., "args": ...}; the shell answers with
// {"ok": true, "value": ...} or {"ok": false, "error": "..."}, which the script turns into a
// resolved or rejected promise. The page's own requests for a new window (targeted links,
// window.open) are posted as {"token": ..., "window": "<absolute URL>"}. A message without the
// window's token (a frame or a page that did not get the script) is refused without running
// anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_context.h"
#include "support/json.h"
#include "support/result.h"

namespace qz {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "qz";

// 32 random hex characters from the system's secure source.
std::string new_bridge_token();

// The user script for `token`.
std::string bridge_script(std::string_view token);

struct BridgeCall {
  std::string command;
  Json args;
  // Set instead of a command: the page asks for a new window showing this URL.
  std::optional<std::string> new_window;
};

// `json` with every escape of a lone UTF-16 surrogate (one that is not part of a high-low
// pair) inside its strings replaced by the escape of U+FFFD; everything else as it is.
std::string replace_lone_surrogates(std::string_view json);

// What a posted message may be. The largest honest calls carry a whole subscription text
// (at most 40 MiB, a little more once escaped) or a file's text to save; their nesting stays
// within a few levels.
inline constexpr std::size_t kMaxBridgeMessageBytes = std::size_t{96} << 20;
inline constexpr std::size_t kMaxBridgeMessageDepth = 256;
// A refused message is read for its command (for the log) only up to this size.
inline constexpr std::size_t kMaxRefusedMessageReadBytes = std::size_t{64} << 10;

// Reads one posted message (lone surrogates taken as U+FFFD); fails when it is malformed or
// its token is not `token`. A message that is larger than kMaxBridgeMessageBytes, that does
// not begin with {"token":"<token>", (as the bridge script writes it), or that is nested
// deeper than kMaxBridgeMessageDepth is refused without being parsed; the rest is parsed once.
Result<BridgeCall> parse_bridge_message(std::string_view text, std::string_view token);

// The command a refused message names, for the log: "?" when it names none, is not JSON, or
// is larger than kMaxRefusedMessageReadBytes or nested deeper than kMaxBridgeMessageDepth.
std::string refused_message_command(std::string_view text);

// True when `uri` is a document of the application's own page origin.
bool is_own_page_uri(std::string_view uri);

// The reply text for an answer.
std::string bridge_reply(const commands::CommandAnswer& answer);

// The script that hands `event` to the page's listeners `ids`.
std::string bridge_delivery_script(std::string_view event, const std::vector<std::uint64_t>& ids,
                                   const Json& payload);

}  // namespace qz
