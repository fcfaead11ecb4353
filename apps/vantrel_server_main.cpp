// vantrel-server: the backup service without a window.
#include <fmt/core.h>

#include <cstdio>

#include "platform/open_files_limit.h"
#include "service/headless_server.h"

int main(int argc, char** argv) {
    // Each connection holds a descriptor: take all the system allows before
    // any thread starts. The log is set up inside the service, after this,
    // so what was done goes to the standard streams.
    if (auto raised = vantrel::platform::raise_open_files_limit()) {
        fmt::print("{}\n", vantrel::platform::describe(*raised));
    } else {
        fmt::print(stderr, "打开文件数上限未能提高: {}\n", raised.error().message);
    }
    return vantrel::service::run_headless_server(argc, argv);
}
