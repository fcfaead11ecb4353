// vantrel-server: the backup service without a window.
#include "headless/headless_server.h"

int main(int argc, char** argv) { return vantrel::headless::run_headless_server(argc, argv); }
