#include "cmd/complete.h"

// Long enough for an exec credential plugin and one list from a distant
// cluster; short enough for a user waiting on a Tab.
int main(int argc, char** argv) { return meshgather::CompleteMain(argc, argv, 5); }
