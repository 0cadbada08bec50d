#include "core/dto/http_dto.h"

namespace qz::core {

Json to_json(const HttpResponse& response) {
  HttpResponse copy = response;
  return to_json(std::move(copy));
}

Json to_json(HttpResponse&& response) {
  Json out = Json::object();
  // Growing the object's storage would copy the (possibly huge) body value: reserve first.
  out.get_ref<Json::object_t&>().reserve(3);
  out["status"] = response.status;
  out["body"] = std::move(response.body);
  Json headers = Json::object();
  for (const auto& [name, value] : response.headers) headers[name] = value;
  out["headers"] = std::move(headers);
  return out;
}

}  // namespace qz::core
