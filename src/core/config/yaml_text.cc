#include "core/config/yaml_text.h"

#include <fmt/format.h>

#include <exception>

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

}  // namespace

Result<YAML::Node> read_yaml(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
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
    std::string text = out.c_str();
    text.push_back('\n');
    return text;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace qz::core::config
