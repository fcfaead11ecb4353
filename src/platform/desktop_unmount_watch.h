// Hears a desktop's request to unmount a disk. A file manager unmounts
// through GIO's volume monitor (gvfs's udisks2 monitor, over the session
// bus), which first emits mount-pre-unmount to every program watching, so
// that they can close their files; the unmount follows at once, and a file
// manager that finds the disk busy shows who holds it and asks again. The
// request's mount root reaches `on_request` on the watch's own thread, where
// it may block; later requests wait meanwhile. GIO allows its volume monitor
// only on the global default main context, so the watch runs that context on
// a thread of its own: it fails to start when another loop of the process
// (GTK's) owns it. Without a session bus GIO hears only this process's own
// unmounts. Start and stop from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "common/result.h"

namespace vantrel::platform {

class DesktopUnmountWatch {
public:
    // Must not throw.
    using Handler = std::function<void(const std::filesystem::path& mount_root)>;

    static Result<std::unique_ptr<DesktopUnmountWatch>> start(Handler on_request);
    // Stops both threads and waits for them (and a request in progress).
    ~DesktopUnmountWatch();
    DesktopUnmountWatch(const DesktopUnmountWatch&) = delete;
    DesktopUnmountWatch& operator=(const DesktopUnmountWatch&) = delete;

private:
    struct Threads;  // GIO's loop and the handler's thread, with what they share
    explicit DesktopUnmountWatch(std::unique_ptr<Threads> threads);
    std::unique_ptr<Threads> threads_;
};

}  // namespace vantrel::platform
