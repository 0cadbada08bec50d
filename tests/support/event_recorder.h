// Records the events a HeadlessApp sends to the page, for tests that check progress events.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/headless_app.h"
#include "support/json.h"

namespace qz::testing {

struct RecordedEvent {
  std::string name;
  EventTarget target = EventTarget::kAll;
  Json payload;
};

class EventRecorder {
 public:
  // Becomes the app's event sink; the recorder must outlive the app's use of it.
  explicit EventRecorder(HeadlessApp& app) {
    app.set_event_sink([this](std::string_view name, EventTarget target, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), target, payload});
    });
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The payloads of the events called `name`, oldest first.
  std::vector<Json> payloads(std::string_view name) const {
    std::vector<Json> out;
    for (const RecordedEvent& event : events()) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }

  // The "state" fields of the events called `name`, oldest first.
  std::vector<std::string> states(std::string_view name) const {
    std::vector<std::string> out;
    for (const Json& payload : payloads(name)) out.push_back(payload["state"].get<std::string>());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;  // Guarded by mutex_.
};

}  // namespace qz::testing
