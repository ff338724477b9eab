// `meshgather-view serve BUNDLE`: kubectl answers from a bundle. A read-only
// HTTPS server on loopback serves the bundle's resources, tables, logs and
// discovery as a Kubernetes API server would, to the holder of a token
// written into a kubeconfig of its own.
#pragma once

#include <string>

#include "base/io.h"

namespace meshgather {

struct ServeOptions {
  std::string bundle;
  // 0: a free port.
  int port = 0;
  // The address to listen on; anything but loopback is warned about.
  std::string address = "127.0.0.1";
  // Where the private folder (kubeconfig, the bundle's extracted entries)
  // is made: TMPDIR, else /tmp, when empty.
  std::string temp_root;
};

// Serves until SIGINT or SIGTERM (base/interrupt.h), then removes every file
// it made. Lines for the user go to `out`, problems to `err`. Returns the
// exit status: 0 after an interruption, 1 when the bundle cannot be served.
int ServeMain(const ServeOptions& options, Writer& out, Writer& err);

}  // namespace meshgather
