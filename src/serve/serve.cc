#include "serve/serve.h"

namespace meshgather {

int ServeMain(const ServeOptions& options, Writer& out, Writer& err) {
  (void)options;
  (void)out;
  IgnoreError(err.Write("meshgather-view serve: not built yet\n"), "stub");
  return 1;
}

}  // namespace meshgather
