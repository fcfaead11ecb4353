// vantrel-server: the backup service without a window.
#include "service/headless_server.h"

int main(int argc, char** argv) { return vantrel::service::run_headless_server(argc, argv); }
