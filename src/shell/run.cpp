/*
 * Runs the engine over the platform's backend, which is declared first so that it outlives the
 * engine.
 */
#include "shell/run.h"

#include "shell/backend.h"
#include "shell/engine.h"

namespace vantrel::shell {

int run(int argc, char** argv) {
    const auto backend = make_backend();
    Engine engine(*backend, EngineSetup::system());
    return engine.run(argc, argv);
}

}  // namespace vantrel::shell
