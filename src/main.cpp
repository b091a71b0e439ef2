// Process entry of the marrowick program.
#include "server/cli.h"

int main(int argc, char** argv) { return mw::RunCommandLine(argc, argv); }
