// The running stand-in core: its model, connections and listeners, and the operations that
// both the start-up and the controller's PATCH /configs use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mixed.h"
#include "model.h"
#include "switches.h"

namespace qz::testcore {

struct Core {
  Core(Switches switches, std::unique_ptr<CoreModel> model);

  // Starts the mixed listener on `port` (0: none) and keeps the settings in step.
  void apply_mixed(int port);
  // Starts (a simulated TUN device) or stops TUN for the configuration `tun`, whose "enable"
  // decides; an unchanged configuration is left alone. A failure leaves TUN off.
  void apply_tun(const Json& tun);
  // Binds the DNS listener's UDP and TCP sockets on `listen` (it answers no queries).
  void start_dns(const std::string& listen);
  // Applies a PATCH /configs body; an error means 400 "Body invalid" and nothing changed.
  Status patch_configs(const Json& patch);
  // Called after every controller answer; the first one starts the late start-up error.
  void answered();
  // The line of a listener failure of the given kind (mixed, dns, tun, route).
  void log_listener_failure(const std::string& kind);

  Switches switches;
  std::unique_ptr<CoreModel> model;
  ConnectionTracker tracker;
  MixedPort mixed;
  std::string secret;
  std::string dns_listen;

 private:
  std::mutex mutex_;  // Serialises the listener changes.
  std::vector<int> dns_fds_;
  std::once_flag first_answer_;
};

}  // namespace qz::testcore
