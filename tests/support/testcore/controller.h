// The controller: the real core's REST API on a plain HTTP/1.1 server of its own (keep-alive,
// "Expect: 100-continue", chunked request bodies), written by hand so a switch can make it
// answer garbage, hang or close the connection on a chosen path.
#pragma once

#include <memory>

#include "core.h"
#include "net.h"

namespace qz::testcore {

// Serves the controller on an already listening socket; `core` must outlive the loop.
std::unique_ptr<AcceptLoop> serve_controller(Core& core, int listen_fd);

}  // namespace qz::testcore
