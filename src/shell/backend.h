// What the shell's engine needs from a window toolkit: the main loop, the
// window "main" with its web view, script evaluation, the folder dialog and
// the launching of links and folders, the window's own address scheme. A
// backend holds toolkit calls only; what the window does is decided by the
// engine through `WindowEvents`. post_to_main() is safe from any thread; every other call,
// and every call of `WindowEvents`, happens on the main loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "shell/plugins.h"

namespace vantrel::shell {

// The window "main" as the engine asks for it.
struct WindowSpec {
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    // The page loaded first, and the page file shown as the window's icon.
    std::string page_uri;
    std::string icon_path;
    // The address scheme whose requests go to WindowEvents::route_request.
    std::string scheme;
    // Lets WebDriver drive the window (the end-to-end tests only).
    bool automation = false;
    // The application's name and version as WebDriver sees them.
    std::string application_name;
    int version_major = 0;
    int version_minor = 0;
    int version_patch = 0;
};

// A file the backend hands the web view.
struct SchemeFile {
    std::string bytes;
    std::string content_type;
};

// How a request of the window's scheme is answered.
struct PageFile {  // a file of the embedded page, e.g. "/index.html"
    std::string path;
    std::string content_type;
};
struct ReadOffMainLoop {  // read on a worker thread; a failure's text is the not-found answer
    std::function<Result<SchemeFile>()> read;
};
struct NotFound {
    std::string text;
};
using SchemeRoute = std::variant<PageFile, ReadOffMainLoop, NotFound>;

// What the backend reports to the engine, on the main loop.
class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    // A message the page posted to the message handler, with the address of
    // the page that posted it.
    virtual void page_message(std::string_view page_uri, std::string_view message) = 0;
    // A request of the window's own scheme.
    virtual SchemeRoute route_request(std::string_view uri) = 0;
    // A navigation the page asks for; false refuses it (the engine may hand
    // the address to the desktop instead).
    virtual bool allow_navigation(std::string_view uri, bool new_window) = 0;
    // The person asked to close the window; false keeps it open (the engine
    // asks the page first).
    virtual bool close_requested() = 0;
    // The window is gone: scripts have nobody to reach from now on.
    virtual void window_closed() = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Runs `job` on the main loop, after the jobs posted before it. Any thread.
    virtual void post_to_main(std::function<void()> job) = 0;

    // True when the toolkit itself keeps one copy per user (and hands later
    // launches to this one); otherwise the engine's rendezvous does.
    virtual bool keeps_single_instance() = 0;
    // Calls `on_readable` on the main loop each time `fd` can be read, while
    // the main loop runs.
    virtual void watch_readable(int fd, std::function<void()> on_readable) = 0;
    // Runs the main loop until the application ends (the window closed,
    // SIGINT, SIGTERM) and returns the exit status. `on_launch` runs for this
    // copy's start and for every later copy the toolkit hands over.
    // `application_id` names the application to the desktop (and to the
    // toolkit's single-instance guard).
    virtual int run_main_loop(std::string_view application_id, std::span<char*> arguments,
                              std::function<void()> on_launch) = 0;

    // Opens the window, loads spec.page_uri in it and shows it.
    virtual void open_window(const WindowSpec& spec, WindowEvents& events) = 0;
    // Shows the window and gives it the focus; nothing when it is gone.
    virtual void present_window() = 0;
    // Closes the window without asking. The main loop then ends, unless
    // `keep_running`: then it goes on without a window until
    // release_application().
    virtual void destroy_window(bool keep_running) = 0;
    virtual void release_application() = 0;
    // Runs script in the page; nothing without a window. `done`, when given,
    // runs on the main loop once the page has run the script (or could not):
    // a caller can keep at most one script of a kind waiting in the page.
    virtual void evaluate_script(const std::string& script, std::function<void()> done = {}) = 0;

    // The folder dialog and the launching of links and folders.
    virtual Desktop desktop() = 0;
};

// The backend of this platform (GTK 3 + WebKitGTK on Linux), chosen at build
// time: defined by the toolkit library that the program links.
std::unique_ptr<Backend> make_backend();

}  // namespace vantrel::shell
