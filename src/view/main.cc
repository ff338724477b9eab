#include "base/fs.h"
#include "base/interrupt.h"
#include "view/view.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread leaves the signals to
  // the one that takes them.
  meshgather::HandleSignals();
  meshgather::FdWriter out(1), err(2);
  return meshgather::ViewMain(argc, argv, out, err);
}
