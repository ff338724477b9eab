#include "base/interrupt.h"
#include "cmd/cmd.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread leaves the signals to
  // the one that takes them.
  meshgather::HandleSignals();
  return meshgather::MeshgatherMain(argc, argv);
}
