#include "core/dto/http_dto.h"

namespace qz::core {

Json to_json(const HttpResponse& response) {
  Json out = Json::object();
  out["status"] = response.status;
  out["body"] = response.body;
  Json headers = Json::object();
  for (const auto& [name, value] : response.headers) headers[name] = value;
  out["headers"] = std::move(headers);
  return out;
}

}  // namespace qz::core
