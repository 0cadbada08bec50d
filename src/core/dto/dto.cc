#include "core/dto/dto.h"

namespace qz::core {

Json to_json(const CoreNode& node) {
  Json out = Json::object();
  out["id"] = node.id;
  out["name"] = node.name;
  out["region"] = node.region;
  out["latency_ms"] = node.latency_ms;
  out["load"] = node.load;
  out["online"] = node.online;
  return out;
}

Json to_json(const CoreStatus& status) {
  Json out = Json::object();
  out["running"] = status.running;
  out["selected_node"] = status.selected_node;
  out["download_mbps"] = status.download_mbps;
  out["upload_mbps"] = status.upload_mbps;
  out["latency_ms"] = status.latency_ms;
  out["traffic_used_gb"] = status.traffic_used_gb;
  out["traffic_total_gb"] = status.traffic_total_gb;
  return out;
}

Json to_json(const CoreRuntimePayload& payload) {
  Json out = Json::object();
  out["status"] = to_json(payload.status);
  out["connections"] = payload.connections;
  out["runtime"] = payload.runtime;
  return out;
}

Json to_json(const DesktopSetupResult& result) {
  Json out = Json::object();
  out["ok"] = result.ok;
  out["homeDir"] = result.home_dir;
  out["configPath"] = result.config_path;
  out["externalController"] = result.external_controller;
  out["mixedPort"] = result.mixed_port;
  return out;
}

Json to_json(const DesktopDelayPayload& payload) { return Json{{"delay", payload.delay}}; }

Json to_json(const DesktopProxyGroupsPayload& payload) { return Json{{"groups", payload.groups}}; }

Json to_json(const DesktopExternalProvidersPayload& payload) {
  return Json{{"providers", payload.providers}};
}

Json to_json(const DesktopTunPermissionStatus& status) {
  Json out = Json::object();
  out["authorized"] = status.authorized;
  out["corePath"] = status.core_path;
  out["owner"] = status.owner;
  out["mode"] = status.mode;
  out["reason"] = status.reason;
  out["platform"] = status.platform;
  return out;
}

}  // namespace qz::core
