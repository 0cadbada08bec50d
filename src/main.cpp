// qz: the desktop client.
#include "lib/startup.h"

int main(int argc, char** argv) { return qz::run(argc, argv); }
