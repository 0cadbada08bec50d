#include "lib/bridge_protocol.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <optional>

#include "lib/builtin_context.h"
#include "lib/window_requests.h"
#include "support/text.h"

namespace qz {
namespace {

constexpr std::string_view kTokenPlaceholder = "@BRIDGE_TOKEN@";

// Runs at document start, before any of the page's own scripts.
constexpr std::string_view kBridgeScript = R"JS((function () {
  "use strict";
  if (window.top !== window || location.protocol !== "qz:" || location.host !== "localhost") return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.qz;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = "@BRIDGE_TOKEN@";
  const stringify = JSON.stringify, parse = JSON.parse;
  const listeners = new Map();

  function invoke(command, args) {
    let message;
    try {
      message = stringify({ token: token, command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(message).then(function (reply) {
      const answer = parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function listen(event, callback) {
    return invoke("plugin:event|listen", { event: event }).then(function (id) {
      listeners.set(id, callback);
      return function unlisten() {
        listeners.delete(id);
        return invoke("plugin:event|unlisten", { event: event, eventId: id });
      };
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload });
  }

  // The page's own requests for a new window: a link activated with a target that names no
  // frame of this window (or with the middle button or a modifier key), and window.open. They
  // come to the shell as messages of their own, which open external links in the system's
  // handler; the web view itself opens no window, since it cannot tell which frame asked.
  function requestWindow(url) {
    let href;
    try {
      href = new URL(String(url), document.baseURI).href;
    } catch (error) {
      return;
    }
    post(stringify({ token: token, window: href })).catch(function () {});
  }

  function sameWindow(target) {
    const name = String(target || "");
    const keyword = name.toLowerCase();
    if (keyword === "" || keyword === "_self" || keyword === "_parent" || keyword === "_top") return true;
    if (keyword === "_blank") return false;
    if (name === window.name) return true;
    return Array.prototype.some.call(document.querySelectorAll("iframe, frame"),
                                     function (frame) { return frame.name === name; });
  }

  function onActivate(event) {
    if (event.defaultPrevented || (event.type === "auxclick" && event.button !== 1)) return;
    const link = event.composedPath().find(function (node) {
      return node instanceof Element && node.matches("a[href], area[href]");
    });
    if (!link || link.hasAttribute("download")) return;
    const base = document.querySelector("base[target]");
    const target = link.hasAttribute("target") ? link.target : base ? base.target : "";
    const modified = event.button === 1 || event.ctrlKey || event.metaKey || event.shiftKey;
    if (!modified && sameWindow(target)) return;
    event.preventDefault();
    requestWindow(link.href);
  }

  // In the bubbling phase, after the page's own handlers: a click the page handled itself
  // (its default prevented) asks for nothing.
  window.addEventListener("click", onActivate);
  window.addEventListener("auxclick", onActivate);
  const open = window.open;
  Object.defineProperty(window, "open", {
    value: function (url, target, features) {
      // Without a target, window.open opens a new window.
      const name = target === undefined || target === null || target === "" ? "_blank" : target;
      if (sameWindow(name)) return open.call(window, url, target, features);
      requestWindow(url === undefined || url === "" ? "about:blank" : url);
      return null;
    },
    writable: false, configurable: false, enumerable: false,
  });

  function deliver(event, ids, payload) {
    for (const id of ids) {
      const callback = listeners.get(id);
      if (!callback) continue;
      try {
        callback({ event: event, id: id, payload: payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, "__QZ__", {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, "__QZ_DELIVER__", {
    value: deliver, writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

}  // namespace

std::string new_bridge_token() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without a token no page could talk to the back end; this is a broken system.
    std::abort();
  }
  return hex_encode(std::span<const std::uint8_t>(bytes));
}

std::string bridge_script(std::string_view token) {
  std::string script(kBridgeScript);
  const auto at = script.find(kTokenPlaceholder);
  script.replace(at, kTokenPlaceholder.size(), token);
  return script;
}

namespace {

std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string replace_lone_surrogates(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= json.size()) {
      out += c;
      continue;
    }
    if (json[i + 1] != 'u') {  // Another escape: both characters as they are.
      out.append(json.substr(i, 2));
      ++i;
      continue;
    }
    const auto unit = hex4(json, i + 2);
    if (!unit || (!is_high_surrogate(*unit) && !is_low_surrogate(*unit))) {
      out.append(json.substr(i, 2));  // The parser judges the rest.
      ++i;
      continue;
    }
    if (is_high_surrogate(*unit) && i + 7 < json.size() && json[i + 6] == '\\' &&
        json[i + 7] == 'u') {
      if (const auto next = hex4(json, i + 8); next && is_low_surrogate(*next)) {
        out.append(json.substr(i, 12));  // A whole pair.
        i += 11;
        continue;
      }
    }
    out += "\\ufffd";
    i += 5;
  }
  return out;
}

namespace {

// The deepest nesting of arrays and objects in `text` (strings skipped), or nullopt once it
// passes `limit`; it reads the text without building anything.
std::optional<std::size_t> nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return std::nullopt;
      deepest = std::max(deepest, depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Result<Json> parse_bounded(std::string_view text) {
  if (!nesting_within(text, kMaxBridgeMessageDepth)) {
    return fail("the message is nested too deeply");
  }
  // A browser's own JSON takes a lone surrogate escape (half of a pair, cut from the other)
  // as U+FFFD; the strict parser would refuse the whole message for it.
  auto message = parse_json(replace_lone_surrogates(text));
  if (!message) return fail("the message is not a JSON object");
  return message;
}

}  // namespace

Result<BridgeCall> parse_bridge_message(std::string_view text, std::string_view token) {
  if (text.size() > kMaxBridgeMessageBytes) return fail("the message is too large");
  // The bridge script writes the token first: a message without it at its head is refused
  // before anything of it is parsed.
  if (!text.starts_with('{')) return fail("the message is not a JSON object");
  const std::string head = fmt::format(R"({{"token":"{}")", token);
  if (token.empty() || !text.starts_with(head) || text.size() == head.size() ||
      (text[head.size()] != ',' && text[head.size()] != '}')) {
    return fail("the message does not carry the window's token");
  }
  auto message = parse_bounded(text);
  if (!message) return fail(message.error());
  if (!message->is_object()) return fail("the message is not a JSON object");
  const auto sent = message->find("token");
  if (sent == message->end() || !sent->is_string() || sent->get<std::string>() != token) {
    return fail("the message does not carry the window's token");
  }
  BridgeCall call;
  if (const auto window = message->find("window"); window != message->end()) {
    if (!window->is_string()) return fail("the message names no window");
    call.new_window = window->get<std::string>();
    return call;
  }
  const auto command = message->find("command");
  if (command == message->end() || !command->is_string()) {
    return fail("the message names no command");
  }
  call.command = command->get<std::string>();
  const auto args = message->find("args");
  call.args = args == message->end() ? Json::object() : *args;
  return call;
}

std::string refused_message_command(std::string_view text) {
  if (text.size() > kMaxRefusedMessageReadBytes) return "?";
  auto message = parse_bounded(text);
  if (!message || !message->is_object()) return "?";
  const auto command = message->find("command");
  if (command == message->end() || !command->is_string()) return "?";
  return command->get<std::string>();
}

bool is_own_page_uri(std::string_view uri) { return is_document_of_origin(uri, kPageOrigin); }

std::string bridge_reply(const commands::CommandAnswer& answer) {
  Json reply = Json::object();
  reply["ok"] = answer.has_value();
  if (answer) {
    reply["value"] = *answer;
  } else {
    reply["error"] = answer.error();
  }
  return dump_json(reply);
}

std::string bridge_delivery_script(std::string_view event, const std::vector<std::uint64_t>& ids,
                                   const Json& payload) {
  return fmt::format("window.__QZ_DELIVER__ && window.__QZ_DELIVER__({}, {}, {});",
                     dump_json(Json(std::string(event))), dump_json(Json(ids)), dump_json(payload));
}

}  // namespace qz
