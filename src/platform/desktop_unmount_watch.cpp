/*
 * Turns GIO's pre-unmount signals into calls of a handler, using two threads that share one
 * Threads object. The loop's thread owns GLib's default context and queues a path for each signal;
 * the handler's thread takes the paths out in order. start() waits until the first thread has
 * connected to the signal or given up, and only then starts the second. The destructor stops and
 * joins both before the shared object goes.
 */
#include "platform/desktop_unmount_watch.h"

#include <gio/gio.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace vantrel::platform {

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct MemoryFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
struct LoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
template <typename T>
using ObjectRef = std::unique_ptr<T, ObjectUnref>;
using OwnedText = std::unique_ptr<char, MemoryFree>;

}  // namespace

struct DesktopUnmountWatch::Threads {
    Handler on_request;
    std::unique_ptr<GMainLoop, LoopUnref> loop{g_main_loop_new(g_main_context_default(), FALSE)};
    // Guards requests and stopping: the loop's thread adds, the handler's takes.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::filesystem::path> requests;
    bool stopping = false;
    std::thread loop_thread;
    std::thread handler_thread;

    void add(std::filesystem::path mount_root) {
        {
            std::lock_guard guard(mutex);
            // Runs on the loop's thread, so the lock is held just for the push.
            requests.push_back(std::move(mount_root));
        }
        wake.notify_one();
    }

    // The request's handler runs here, so that a slow one never holds up
    // GIO's loop.
    void run_handler() {
        // The lock is held except while on_request runs, so add() can queue during a slow call.
        // Stopping is checked before the queue: with three requests waiting and a stop during the
        // first, the first finishes and the other two are dropped.
        std::unique_lock guard(mutex);
        for (;;) {
            wake.wait(guard, [this] { return stopping || !requests.empty(); });
            if (stopping) return;
            const std::filesystem::path mount_root = std::move(requests.front());
            requests.pop_front();
            guard.unlock();
            on_request(mount_root);
            guard.lock();
        }
    }

    static void on_pre_unmount(GVolumeMonitor*, GMount* mount, gpointer self) {
        const ObjectRef<GFile> root(g_mount_get_root(mount));
        const OwnedText path(g_file_get_path(root.get()));
        // The path is null for a mount with no local path; such a request is skipped.
        if (path) static_cast<Threads*>(self)->add(path.get());
    }

    void run_loop(std::promise<Status> started) {
        GMainContext* context = g_main_context_default();
        // Taken before the loop runs, so that a refusal can travel back through the promise.
        // g_main_loop_run acquires the context again on this thread, which GLib counts, and the
        // release at the end balances this call.
        if (g_main_context_acquire(context) == FALSE) {
            started.set_value(Error{"another main loop of this process runs GLib's default context"});
            return;
        }
        {
            const ObjectRef<GVolumeMonitor> monitor(g_volume_monitor_get());
            const gulong connection =
                g_signal_connect(monitor.get(), "mount-pre-unmount", G_CALLBACK(&Threads::on_pre_unmount), this);
            started.set_value({});
            g_main_loop_run(loop.get());
            // GIO shares one volume monitor in the process, which may outlive this watch; a
            // handler left connected would be called with a dangling `this`.
            g_signal_handler_disconnect(monitor.get(), connection);
        }
        g_main_context_release(context);
    }
};

Result<std::unique_ptr<DesktopUnmountWatch>> DesktopUnmountWatch::start(Handler on_request) {
    auto threads = std::make_unique<Threads>();
    threads->on_request = std::move(on_request);
    std::promise<Status> started;
    auto outcome = started.get_future();
    threads->loop_thread = std::thread(&Threads::run_loop, threads.get(), std::move(started));
    if (auto status = outcome.get(); !status) {
        // A std::thread destroyed while still joinable ends the process, so the finished thread is
        // joined before `threads` goes.
        threads->loop_thread.join();
        return status.error();
    }
    threads->handler_thread = std::thread(&Threads::run_handler, threads.get());
    return std::unique_ptr<DesktopUnmountWatch>(new DesktopUnmountWatch(std::move(threads)));
}

DesktopUnmountWatch::DesktopUnmountWatch(std::unique_ptr<Threads> threads) : threads_(std::move(threads)) {}

DesktopUnmountWatch::~DesktopUnmountWatch() {
    {
        std::lock_guard guard(threads_->mutex);
        threads_->stopping = true;
    }
    threads_->wake.notify_one();
    // Queued on the loop's context: a quit before the loop runs would be lost.
    g_main_context_invoke(
        g_main_context_default(),
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        threads_->loop.get());
    threads_->loop_thread.join();
    threads_->handler_thread.join();
}

}  // namespace vantrel::platform
