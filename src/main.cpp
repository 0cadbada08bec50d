// qz: the desktop client.
#include "shell/run.h"

int main(int argc, char** argv) { return qz::shell::run(argc, argv); }
