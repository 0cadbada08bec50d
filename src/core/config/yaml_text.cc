#include "core/config/yaml_text.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "core/config/yaml_map.h"

namespace qz::core::config {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

void emit_node(YAML::Emitter& out, const YAML::Node& node);

void emit_scalar(YAML::Emitter& out, const YAML::Node& node) {
  const std::string& tag = node.Tag();
  // Tags other than the quoting marks and the core schema's own are kept.
  if (!tag.empty() && tag != "?" && tag != "!" && !tag.starts_with(kCoreTagPrefix)) {
    out << YAML::VerbatimTag(tag);
  }
  const std::string& value = node.Scalar();
  switch (scalar_kind(node).value_or(ScalarKind::kText)) {
    case ScalarKind::kText:
      // yaml-cpp quotes a text only when it cannot be plain at all; a quoted or generated
      // text that would read back as a number, a boolean or null must be quoted here. A
      // scalar that was plain in the source stays plain, so that a reader resolves it
      // exactly as before (a YAML 1.1 "yes" stays a boolean for a boolean setting).
      if (tag != "?" && plain_text_is_ambiguous(value)) out << YAML::DoubleQuoted;
      out << value;
      break;
    case ScalarKind::kNull:
      out << YAML::Null;
      break;
    default:
      out << value;
      break;
  }
}

void emit_node(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out << YAML::Null;
      break;
    case YAML::NodeType::Scalar:
      emit_scalar(out, node);
      break;
    case YAML::NodeType::Sequence:
      if (node.size() == 0) out << YAML::Flow;  // "[]": a block sequence cannot be empty.
      out << YAML::BeginSeq;
      for (const YAML::Node& item : node) emit_node(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Map:
      if (node.size() == 0) out << YAML::Flow;
      out << YAML::BeginMap;
      for (auto it = node.begin(); it != node.end(); ++it) {
        const auto& kv = *it;
        out << YAML::Key;
        emit_node(out, kv.first);
        out << YAML::Value;
        emit_node(out, kv.second);
      }
      out << YAML::EndMap;
      break;
  }
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The writer's layout, as the measure below counts it: each node costs its scalar's bytes and a
// few bytes of marks and line end ("- ", ": ", quotes, "\n"), and each level of nesting indents
// every node below it by two more spaces.
constexpr std::uint64_t kNodeMarkBytes = 6;
constexpr std::uint64_t kIndentBytes = 2;

// Measures the first document as the reader's events give it: the nodes, the text and the
// nesting it stands for once every alias is replaced by a copy of its anchor's node. An anchored
// node's measure is kept when it ends (its text counted from its own level, so that a copy placed
// anywhere costs the same plus its nodes' indentation), so an alias costs one look-up and the
// whole pass is linear in the text, however large the expansion. The reader registers an anchor
// before the node's content, so an alias inside the node of its own anchor names an anchor whose
// node has not ended: that is a cycle.
class ExpansionMeter : public YAML::EventHandler {
 public:
  struct Measure {
    std::uint64_t nodes = 0;
    std::uint64_t bytes = 0;  // Written out with the node at the top level.
    std::size_t depth = 0;    // A scalar alone: 1.
  };
  Measure document;
  bool cycle = false;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor, 1); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    const auto found = done_.find(anchor);
    if (found == done_.end()) {
      cycle = true;
      return;
    }
    add(found->second);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    leaf(anchor, value.size());
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    YAML::anchor_t anchor;
    Measure inside;  // The node itself and its items so far; depth: the deepest item's.
  };

  void leaf(YAML::anchor_t anchor, std::uint64_t size) {
    finish(anchor, Measure{1, saturating_sum(size, kNodeMarkBytes), 1});
  }
  void open(YAML::anchor_t anchor) { open_.push_back(Open{anchor, Measure{1, kNodeMarkBytes, 0}}); }
  void close() {
    if (open_.empty()) return;
    const Open node = open_.back();
    open_.pop_back();
    finish(node.anchor, Measure{node.inside.nodes, node.inside.bytes, node.inside.depth + 1});
  }
  void finish(YAML::anchor_t anchor, Measure measure) {
    if (anchor != YAML::NullAnchor) done_[anchor] = measure;
    add(measure);
  }
  void add(Measure measure) {
    if (open_.empty()) {
      document = measure;
      return;
    }
    Measure& inside = open_.back().inside;
    inside.nodes = saturating_sum(inside.nodes, measure.nodes);
    // One level deeper than the node that holds it: every node of the item is indented more.
    const std::uint64_t indent =
        measure.nodes > UINT64_MAX / kIndentBytes ? UINT64_MAX : measure.nodes * kIndentBytes;
    inside.bytes = saturating_sum(inside.bytes, saturating_sum(measure.bytes, indent));
    inside.depth = std::max(inside.depth, measure.depth);
  }

  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, Measure> done_;
};

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The refusal for a document past the bounds; nothing when it stays within them.
std::optional<std::string> expansion_refusal(const std::string& text) {
  if (text.size() > kMaxDocumentBytes)
    return fmt::format(kTextTooLargeError, kMaxDocumentBytes / kMiB);
  std::istringstream stream(text);
  YAML::Parser parser(stream);
  ExpansionMeter meter;
  parser.HandleNextDocument(meter);
  if (meter.cycle) return std::string(kExpandedCycleError);
  if (meter.document.nodes > kMaxExpandedNodes) {
    return fmt::format(kExpandedTooLargeError, kMaxExpandedNodes);
  }
  if (meter.document.bytes > kMaxDocumentBytes) {
    return fmt::format(kExpandedTooLongError, kMaxDocumentBytes / kMiB);
  }
  if (meter.document.depth > kMaxExpandedDepth) {
    return fmt::format(kExpandedTooDeepError, kMaxExpandedDepth);
  }
  return std::nullopt;
}

}  // namespace

Result<YAML::Node> read_yaml(std::string_view text) {
  try {
    std::string owned(text);
    if (auto refused = expansion_refusal(owned)) return fail(std::move(*refused));
    YAML::Node root = YAML::Load(owned);
    // Every later step sees plain mappings, as the core's reader does once it has merged them.
    if (Status merged = resolve_merge_keys(root, kMaxExpandedDepth); !merged) {
      return fail(merged.error());
    }
    return root;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return fail(e.msg);
    return fail(fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::string> write_yaml(const YAML::Node& node) {
  try {
    YAML::Emitter out;
    out.SetIndent(2);
    emit_node(out, node);
    if (!out.good()) return fail(out.GetLastError());
    if (out.size() > kMaxDocumentBytes) {
      return fail(fmt::format(kWrittenTooLargeError, kMaxDocumentBytes / kMiB));
    }
    std::string text = out.c_str();
    text.push_back('\n');
    return text;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace qz::core::config
