// The desktop application: one window in which the backup folder is chosen
// and the service started (see src/shell).
#include "shell/run.h"

int main(int argc, char** argv) { return vantrel::shell::run(argc, argv); }
