// The program's entry point: builds the built-in context, configures logging, claims the
// single instance, creates the application and runs its main loop.
#pragma once

namespace qz::shell {

// Never returns to do more work: the returned value is the process's exit status (0 for a
// second launch that handed over to the first instance).
int run(int argc, char** argv);

}  // namespace qz::shell
