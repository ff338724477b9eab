#include "cmd/cmd.h"

int main(int argc, char** argv) { return meshgather::MeshgatherMain(argc, argv); }
