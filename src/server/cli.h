// The marrowick command line: `serve` runs the server in the foreground; the other
// commands operate the server (see --help).
#pragma once

namespace mw {

// Runs the command line; returns the process exit code (0 done, 1 refused, 2 usage).
int RunCommandLine(int argc, char** argv);

}  // namespace mw
