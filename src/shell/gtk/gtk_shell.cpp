// The Linux backend of the shell: GTK 3 and WebKitGTK 4.1. Everything here
// runs on the GTK main thread; other threads reach it only through post_to_main
// (an idle source). The portable part (bridge, commands, log queue, the
// rendezvous) knows nothing of GTK.
#include "shell/run.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_info.h"
#include "logging/log.h"
#include "platform/log_directory.h"
#include "service/commands.h"
#include "service/previews.h"
#include "service/service_state.h"
#include "shell/bridge.h"
#include "shell/gtk/bridge_script.h"
#include "shell/plugins.h"
#include "shell/rendezvous.h"
#include "shell/serial_worker.h"
#include "shell/window_log.h"

// From the GResource compiled out of the built page (ui_resources.c).
extern "C" void vantrel_ui_register_resource(void);

namespace vantrel::shell {

namespace {

// The scheme name is repeated at the start of the page origin, the page address and the preview
// prefix, so a change here must be made in those strings too. open_window registers only this name
// with WebKit.
constexpr const char* page_scheme = "vantrel";
// Every page of the window's own origin starts so; only they reach the bridge.
constexpr std::string_view page_origin = "vantrel://app/";
// Must start with page_origin. Otherwise on_decide_policy would refuse the window's own first
// load, and on_script_message would drop the page's calls.
constexpr const char* page_uri = "vantrel://app/index.html";
// The library panel's previews: vantrel://preview/<month>/<name>, read from
// the served folder's "compressed" folder and nowhere else.
constexpr std::string_view preview_prefix = "vantrel://preview/";
// Has no trailing slash because serve_asset appends a request path that begins with one.
constexpr const char* resource_root = "/app/vantrel/ui";
constexpr const char* message_handler = "vantrel";
// The page does not listen to log events; a small bound keeps a burst (a start
// that logs 100,000 lines) from keeping WebKit's web process busy with them.
constexpr std::size_t window_log_capacity = 256;
// Records taken in one turn of the main loop. It is half the queue's capacity, so a full queue of
// 256 is shown in at least two passes.
constexpr std::size_t window_log_slice = 128;

// ---------------------------------------------------------------- main loop

// Runs `job` on the main loop. Idle sources of one priority run in the order
// they were added, so answers and log events keep their order.
void post_to_main(std::function<void()> job) {
    // GLib carries only a plain pointer, so the job moves to the heap. The destroy notify passed
    // below deletes it when the source goes away, whether or not it ever ran.
    auto* heap = new std::function<void()>(std::move(job));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Makes the source one-shot. Returning the continue value would run the same job again
            // on every idle turn.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Owns a GError for one call: pass &error as the out parameter and the destructor frees it on
// whichever path the function returns. Use a fresh object for each call, since GLib expects the
// pointer to be null beforehand.
struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error != nullptr) g_error_free(error);
    }
    std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

// ------------------------------------------------------------------ assets

const char* content_type_of(std::string_view path) {
    // The suffixes are matched with their case, and the first match wins. "main.mjs" does not end
    // in ".js", so it needs its own entry. A name such as "LOGO.PNG" falls through to the generic
    // binary type.
    const std::pair<std::string_view, const char*> types[] = {
        {".html", "text/html"},       {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},         {".png", "image/png"},      {".svg", "image/svg+xml"},
        {".json", "application/json"}, {".ico", "image/x-icon"},  {".woff2", "font/woff2"},
    };
    for (const auto& [suffix, type] : types) {
        if (path.ends_with(suffix)) return type;
    }
    return "application/octet-stream";
}

void finish_not_found(WebKitURISchemeRequest* request, const std::string& text) {
    // The text contains a path chosen by the page, so it goes in as an argument to "%s". A percent
    // sign in it would otherwise be read as a format directive.
    GError* not_found = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", text.c_str());
    webkit_uri_scheme_request_finish_error(request, not_found);
    g_error_free(not_found);
}

// Serves the embedded page: vantrel://app/<path> from the GResource.
void serve_asset(WebKitURISchemeRequest* request) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    const std::string name = resource_root + path;
    GErrorText failure;
    GBytes* bytes = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &failure.error);
    if (bytes == nullptr) return finish_not_found(request, "no such page file: " + path);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, size, content_type_of(path));
    // The stream holds its own reference to the bytes, and the request holds one to the stream.
    // These two calls therefore drop only the local references, and WebKit can go on reading after
    // the return.
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// A preview read off the main loop, so that a slow disk never stalls the window.
struct PreviewJob {
    // Copies, not references into the service state, so the worker thread can use them while the
    // main thread goes on changing that state.
    std::filesystem::path folder;
    std::string path;
    // Starts as an error, so the result is a failure until the worker thread has replaced it.
    Result<service::PreviewFile> read = Error{"not read"};
};

// Runs on a GLib worker thread, so it touches nothing but the job and makes no GTK or WebKit call.
// Returning from the task makes GLib call on_preview_read back on the main loop.
void read_preview_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<PreviewJob*>(data);
    job->read = service::read_preview(job->folder, job->path);
    // TRUE says only that the read was attempted. Success or failure is in job->read, which
    // on_preview_read checks.
    g_task_return_boolean(task, TRUE);
}

// Back on the main thread. The task keeps both the request, as its source object, and the job, as
// its task data, alive until this callback has returned.
void on_preview_read(GObject* source, GAsyncResult* result, gpointer) {
    auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
    auto* job = static_cast<PreviewJob*>(g_task_get_task_data(G_TASK(result)));
    if (!job->read) {
        logging::debug(logging::Target::lib, "预览读取被拒: {}: {}", job->path, job->read.error().message);
        return finish_not_found(request, "no such preview: " + job->path);
    }
    auto& file = *job->read;
    // g_bytes_new copies the data. That matters because the job is deleted along with the task,
    // while WebKit may still be reading from the stream.
    GBytes* bytes = g_bytes_new(file.bytes.data(), file.bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file.bytes.size()),
                                     file.content_type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Previews come only from the folder that the running service serves.
void serve_preview(WebKitURISchemeRequest* request, const service::ServiceState& state) {
    // This check must come before the folder is read below, since there is a folder to serve only
    // while the service runs.
    if (!state.running()) return finish_not_found(request, "the service is not running");
    auto* job = new PreviewJob{state.folder()->get(), webkit_uri_scheme_request_get_path(request)};
    GTask* task = g_task_new(request, nullptr, on_preview_read, nullptr);
    // The task now owns the job and deletes it when its last reference goes.
    g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<PreviewJob*>(data); });
    g_task_run_in_thread(task, read_preview_in_thread);
    // g_task_run_in_thread took its own reference, so the task lives on until its callback is
    // done.
    g_object_unref(task);
}

// ------------------------------------------------------------------- shell

struct Options {
    bool automation = false;
};

// Joins the window, the bridge and the log queue. Signal handlers and posted jobs hold a raw
// pointer to this object, so it must stay at one address and outlive the main loop. Expected
// order: start_window_log, build_bridge, then open_window from the command-line handler. Except
// for the log sink, which hands records over through post_to_main, its members belong to the main
// thread.
class GtkShell {
public:
    GtkShell(Options options, service::ServiceState& state) : options_(options), state_(state) {}
    ~GtkShell() {
        // The sink's queue calls back into this object, so logging must let go of it before the
        // members are destroyed. The pointer is null if start_window_log never ran.
        if (log_sink_) logging::remove_sink(log_sink_);
    }
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    void start_window_log();
    Status build_bridge();
    void open_window(GtkApplication* application);
    // A later copy started: show the window "main" and give it the focus.
    void present_main();
    // True once open_window ran (the window may have closed since).
    bool window_opened() const { return window_opened_; }

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);
    static void on_view_close(WebKitWebView*, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer);

    void run_script(const std::string& script);
    void drain_window_log();
    Desktop desktop();

    Options options_;
    service::ServiceState& state_;
    // Declared before bridge_: the bridge's service commands post to it.
    SerialWorker worker_;
    std::optional<Bridge> bridge_;
    std::shared_ptr<WindowLogQueue> log_queue_;
    std::shared_ptr<WindowLogSink> log_sink_;
    // Kept apart from window_ because that pointer is null both before the window opens and after
    // it closes. on_command_line needs to tell the two cases apart.
    bool window_opened_ = false;
    GtkWidget* window_ = nullptr;  // owned by the application; cleared on destroy
    // Belongs to the window's widget tree and is cleared together with window_. Code that runs
    // later from the main loop must test it for null first.
    WebKitWebView* view_ = nullptr;
};

void GtkShell::start_window_log() {
    // The queue's wake-up callback may fire on whichever thread logs, so it does nothing but post
    // a drain to the main loop.
    log_queue_ = std::make_shared<WindowLogQueue>(window_log_capacity,
                                                  [this] { post_to_main([this] { drain_window_log(); }); });
    log_sink_ = std::make_shared<WindowLogSink>(log_queue_);
    logging::add_sink(log_sink_);
}

void GtkShell::drain_window_log() {
    // Records are taken out before the view is checked, so those that arrive without a window are
    // discarded and do not pile up. The follow-up drain is also posted before that check, which
    // lets a backlog empty itself with no window.
    auto drained = log_queue_->drain(window_log_slice);
    // The rest of a burst (a start may log 100,000 lines) waits for the next
    // turn of the main loop, so painting and answers go on in between.
    if (drained.more) post_to_main([this] { drain_window_log(); });
    if (view_ == nullptr) return;  // before the window or after it closed: nobody to tell
    std::string script;
    for (const auto& record : drained.records) {
        // The events are joined into one script, so a slice of up to 128 records costs a single
        // call into the web process.
        script += event_script(log_event_name, nlohmann::ordered_json{{"message", record.message}, {"level", record.level}});
    }
    // Records lost to a full queue are reported to the page as one extra event carrying their
    // count.
    if (drained.dropped > 0) {
        const auto note = fmt::format("{} log records were not shown here: the window's log queue was full",
                                      drained.dropped);
        script += event_script(log_event_name, nlohmann::ordered_json{{"message", note}, {"level", 4}});
    }
    // Before the page's bridge exists the events have no listener anyway.
    if (!script.empty()) run_script("if (window.vantrel) {" + script + "}");
}

void GtkShell::run_script(const std::string& script) {
    // An answer can arrive after the window has closed, for instance from a command that was still
    // running. It is dropped here.
    if (view_ == nullptr) return;
    // The null world name selects the page's own script world, where window.vantrel is looked up.
    // No callback is given, so the script's result and errors are ignored.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

Status GtkShell::build_bridge() {
    // Needs no window yet: the desktop functions read window_ only when a command calls them. On
    // failure bridge_ stays empty and run gives up before opening anything.
    auto setup = build_commands(state_, worker_, desktop());
    if (!setup) return setup.error();
    // Answers are handed to the main loop through post_to_main and end up in run_script, so a
    // command may finish on another thread without touching WebKit there.
    bridge_.emplace(std::move(setup->table), post_to_main, [this](const Answer& answer) {
        run_script(answer_script(answer));
    });
    return {};
}

// ---------------------------------------------------------------- desktop

struct PendingDialog {
    // Holds the reply while a dialog is open. The response handler takes ownership, calls it once
    // and deletes this object.
    Reply reply;
    bool multiple = false;
};

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    // A null answer means nothing was chosen. With multiple set, choosing /a and /b answers
    // ["/a","/b"]; without it, choosing /a answers just "/a". The command's caller must expect all
    // three shapes.
    nlohmann::ordered_json chosen = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        nlohmann::ordered_json paths = nlohmann::ordered_json::array();
        for (GSList* item = names; item != nullptr; item = item->next) {
            paths.push_back(static_cast<const char*>(item->data));
        }
        // Both the list and the strings in it belong to the caller. The paths were copied into
        // JSON above, so they can be freed here.
        g_slist_free_full(names, g_free);
        if (pending->multiple) {
            chosen = std::move(paths);
        } else if (!paths.empty()) {
            chosen = paths.front();
        }
    }
    pending->reply(std::move(chosen));
    // A native dialog is not owned by its parent window. This drops the reference taken at
    // creation in show_file_dialog, so the dialog must not be used afterwards.
    g_object_unref(dialog);
}

// Returns as soon as the dialog is shown, and the answer comes later through
// on_file_dialog_response. The main loop therefore keeps running while the user chooses.
void show_file_dialog(GtkWidget* parent, GtkFileChooserAction action, const std::string& title,
                      const std::string& default_path, bool multiple, Reply reply) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                    parent != nullptr ? GTK_WINDOW(parent) : nullptr, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    }
    if (default_path.empty()) {
        // Open in the home folder rather than the list of recent files.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
    } else {
        // An existing folder is opened as the starting place. Otherwise the value is a suggested
        // name when saving, or a file to preselect when opening.
        if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), default_path.c_str());
        } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), default_path.c_str());
        } else {
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), default_path.c_str());
        }
    }
    auto* pending = new PendingDialog{std::move(reply), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

Status launch_uri(const std::string& uri) {
    GErrorText failure;
    // With a null launch context the system's default handler for the scheme is used. The error
    // text becomes the Status that the caller reports.
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &failure.error) == FALSE) {
        return Error{failure.text()};
    }
    return {};
}

// Builds the native functions that the portable commands call. They capture this object, so they
// must not be called after the shell is gone.
Desktop GtkShell::desktop() {
    Desktop desktop;
    desktop.open_dialog = [this](const OpenDialogOptions& options, Reply reply) {
        show_file_dialog(window_,
                         options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                         options.title, options.default_path, options.multiple, std::move(reply));
    };
    desktop.save_dialog = [this](const SaveDialogOptions& options, Reply reply) {
        show_file_dialog(window_, GTK_FILE_CHOOSER_ACTION_SAVE, options.title, options.default_path, false,
                         std::move(reply));
    };
    desktop.message_dialog = [this](const MessageDialogOptions& options, Reply reply) {
        // A kind other than "error" or "warning", including an empty one, shows as information.
        const GtkMessageType type = options.kind == "error"     ? GTK_MESSAGE_ERROR
                                    : options.kind == "warning" ? GTK_MESSAGE_WARNING
                                                                : GTK_MESSAGE_INFO;
        // The message is an argument to "%s", so percent signs in the page's text appear as typed.
        GtkWidget* dialog =
            gtk_message_dialog_new(window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
                                   GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                   GTK_BUTTONS_OK, "%s", options.message.c_str());
        if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
        auto* pending = new PendingDialog{std::move(reply), false};
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
                             std::unique_ptr<PendingDialog> answered(static_cast<PendingDialog*>(data));
                             // The answer is true for the OK button and false for other ways out,
                             // such as closing the dialog with Escape.
                             answered->reply(nlohmann::ordered_json(response == GTK_RESPONSE_OK));
                             gtk_widget_destroy(GTK_WIDGET(shown));
                         }),
                         pending);
        gtk_widget_show(dialog);
    };
    desktop.open_link = launch_uri;
    desktop.reveal = [](const std::string& path) -> Status {
        // The file manager is shown the folder that holds the path.
        GFile* file = g_file_new_for_path(path.c_str());
        // A folder is shown itself, anything else through its parent: /srv/a/b.jpg opens /srv/a,
        // while /srv/a opens /srv/a. A path that does not exist counts as a non-folder and also
        // leads to its parent.
        GFile* parent = g_file_query_file_type(file, G_FILE_QUERY_INFO_NONE, nullptr) == G_FILE_TYPE_DIRECTORY
                            ? g_object_ref(file)
                            : g_file_get_parent(file);
        // Correct in both cases: the folder case took an extra reference above, and
        // g_file_get_parent returned a new object.
        g_object_unref(file);
        if (parent == nullptr) return Error{"the path has no folder to show"};
        char* uri = g_file_get_uri(parent);
        g_object_unref(parent);
        auto launched = launch_uri(uri);
        g_free(uri);
        return launched;
    };
    return desktop;
}

// ----------------------------------------------------------------- window

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The preview test comes first because previews share the scheme with the page. Whatever does
    // not match goes to serve_asset, which looks only at the path.
    if (uri != nullptr && std::string_view(uri).starts_with(preview_prefix)) {
        return serve_preview(request, static_cast<GtkShell*>(data)->state_);
    }
    serve_asset(request);
}

void GtkShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (shell->view_ == nullptr || !shell->bridge_) return;
    // Only the embedded page may call native commands.
    const char* uri = webkit_web_view_get_uri(shell->view_);
    if (uri == nullptr || !std::string_view(uri).starts_with(page_origin)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Messages that are not strings are dropped without an answer. The others go to the bridge as
    // text, and their answers return through run_script.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    shell->bridge_->handle(text);
    g_free(text);
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "vantrel");
    webkit_application_info_set_version(info, product_version_major, product_version_minor, product_version_patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

WebKitWebView* GtkShell::on_create_web_view(WebKitAutomationSession*, gpointer data) {
    // Hands the automation session the window's existing view and creates none. WebKit expects a
    // view that was built as controlled by automation, which open_window does when the option is
    // set.
    return static_cast<GtkShell*>(data)->view_;
}

void GtkShell::on_view_close(WebKitWebView*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    // Closing the window goes through its normal close handling, and the destroy handler in
    // open_window then clears both pointers.
    if (shell->window_ != nullptr) gtk_window_close(GTK_WINDOW(shell->window_));
}

// The page never leaves its own origin; a link elsewhere goes to the opener's rules.
gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
    // Other kinds, such as response decisions, are left to WebKit. The cast below is valid only
    // for the two kinds let through here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // FALSE lets WebKit carry on with the navigation. A new-window request is refused even for the
    // page's own origin, so no second view appears.
    if (uri != nullptr && std::string_view(uri).starts_with(page_origin) &&
        type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    // Outside programs get the address only if check_link accepts it. A failed launch is ignored
    // because nobody is waiting for an answer.
    if (uri != nullptr && check_link(uri).ok()) (void)launch_uri(uri);
    return TRUE;
}

// Runs once, from the first command line. Scheme, bridge script and signal handlers are put in
// place before the page loads, so that the first request and the first message already find them.
void GtkShell::open_window(GtkApplication* application) {
    window_opened_ = true;
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, page_scheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected before the page's own scripts run, and only into the top frame, so embedded frames
    // do not get the bridge script.
    WebKitUserScript* script = webkit_user_script_new(gtk::bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The signal detail must equal the name registered below. Connecting before registering leaves
    // no gap in which a message could arrive unheard.
    g_signal_connect(content, (std::string("script-message-received::") + message_handler).c_str(),
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, message_handler);

    // These properties can be set only at construction, hence g_object_new with all three at once.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
    // The view holds its own references to the content manager and the context, so the local ones
    // can go.
    g_object_unref(content);
    g_object_unref(context);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

    // Ties the window to the application, whose main loop runs until its last window has closed.
    window_ = gtk_application_window_new(application);
    gtk_widget_set_name(window_, "main");
    gtk_window_set_title(GTK_WINDOW(window_), std::string(product_name).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 820);
    GdkGeometry geometry{};
    geometry.min_width = 800;
    geometry.min_height = 600;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // A missing icon yields null and is skipped, leaving the desktop's default icon.
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource((std::string(resource_root) + "/icon.png").c_str(), nullptr)) {
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    // Posted jobs and late answers may still run after the window is gone. Clearing both pointers
    // here is what makes their null checks work.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* shell = static_cast<GtkShell*>(data);
                         shell->window_ = nullptr;
                         shell->view_ = nullptr;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, page_uri);
    gtk_widget_show_all(window_);
}

void GtkShell::present_main() {
    // Null before the window opens and after it closes. A request in either state does nothing.
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

// ------------------------------------------------------------ application

bool session_bus_available() {
    GErrorText failure;
    // Blocks until the connection succeeds or fails. Only the outcome matters here, so the
    // reference is dropped at once.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure.error);
    if (bus == nullptr) return false;
    g_object_unref(bus);
    return true;
}

// Runs in the first copy both for its own command line and, over the session bus, for those of
// later copies. The value returned becomes the exit status of the copy that sent the command line.
int on_command_line(GApplication* application, GApplicationCommandLine*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (!shell->window_opened()) {
        // The first command line is this copy's own.
        shell->open_window(GTK_APPLICATION(application));
    } else {
        // A later copy: its arguments and working directory are not used.
        shell->present_main();
    }
    return 0;
}

// Does the work of the second branch of on_command_line when there is no session bus. The
// connection must be accepted, or the socket would stay readable and the watch would fire again at
// once.
gboolean on_rendezvous(gint, GIOCondition, gpointer data) {
    auto* guard = static_cast<std::pair<GtkShell*, RendezvousListener*>*>(data);
    (void)guard->second->accept_one();  // what the later copy hands over is not used
    guard->first->present_main();
    return G_SOURCE_CONTINUE;
}

// Takes out the shell's own flag and passes the rest on. From {"vantrel", "--automation", "x"} it
// leaves {"vantrel", "x", null}. The pointers still belong to argv, and the program name is never
// tested as a flag.
Options parse_options(int argc, char** argv, std::vector<char*>& rest) {
    Options options;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--automation") == 0) {
            options.automation = true;
            continue;
        }
        rest.push_back(argv[i]);
    }
    rest.push_back(nullptr);
    return options;
}

}  // namespace

// Settles first whether another copy is running, then sets up resources, logging and the shell,
// and runs the main loop. The locals are destroyed in reverse order, so the shell goes before the
// state it refers to.
int run(int argc, char** argv) {
    std::vector<char*> arguments;
    const Options options = parse_options(argc, argv, arguments);

    // Without a session bus, GtkApplication cannot tell that a copy runs
    // already; a socket in the runtime folder does it instead.
    std::optional<RendezvousListener> rendezvous;
    const bool unique_on_bus = session_bus_available();
    if (!unique_on_bus) {
        Handover mine;
        for (int i = 0; i < argc; ++i) mine.arguments.emplace_back(argv[i]);
        if (char* cwd = g_get_current_dir()) {
            mine.working_directory = cwd;
            g_free(cwd);
        }
        auto claimed = claim(rendezvous_path(application_identifier), mine);
        // Another copy took the handover, so this one ends successfully before it has opened the
        // log file or built a window.
        if (claimed && std::holds_alternative<HandedOver>(*claimed)) return 0;
        // If claiming failed altogether, the program still starts, only without a listener for
        // later copies.
        if (claimed) rendezvous.emplace(std::move(std::get<RendezvousListener>(*claimed)));
    }

    // Must come before the first page request and the icon lookup, which both read from this
    // resource.
    vantrel_ui_register_resource();
    service::ServiceState state;
    if (auto installed = logging::install({true, platform::log_file_path()}); !installed) {
        fmt::print(stderr, "log file unavailable, logging to standard output only: {}\n", installed.error().message);
    }
    service::raise_open_files_limit();
    GtkShell shell(options, state);
    shell.start_window_log();
    if (auto built = shell.build_bridge(); !built) {
        fmt::print(stderr, "the window's commands could not be registered: {}\n", built.error().message);
        return 1;
    }

    const std::string identifier(application_identifier);
    // Without a bus the non-unique flag stops GtkApplication from looking for another copy, as the
    // socket has that task.
    GtkApplication* application = gtk_application_new(
        identifier.c_str(),
        GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | (unique_on_bus ? 0 : G_APPLICATION_NON_UNIQUE)));
    g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &shell);

    // The watch receives a pointer to this pair, so it has to live until the watch is removed
    // below. The second pointer is null only when no watch is added.
    std::pair<GtkShell*, RendezvousListener*> guard{&shell, rendezvous ? &*rendezvous : nullptr};
    guint rendezvous_watch = 0;
    if (rendezvous) rendezvous_watch = g_unix_fd_add(rendezvous->fd(), G_IO_IN, on_rendezvous, &guard);

    // SIGINT and SIGTERM end the application as closing the window does.
    auto quit = +[](gpointer data) -> gboolean {
        g_application_quit(G_APPLICATION(data));
        return G_SOURCE_CONTINUE;
    };
    const guint interrupt_watch = g_unix_signal_add(SIGINT, quit, application);
    const guint terminate_watch = g_unix_signal_add(SIGTERM, quit, application);

    // The closing null is not an argument, so the count is one less than the vector's size: three
    // entries mean a count of two.
    const int status = g_application_run(G_APPLICATION(application), static_cast<int>(arguments.size()) - 1,
                                         arguments.data());
    // The watches hold raw pointers to the guard and the application, so they are removed before
    // either goes away.
    if (rendezvous_watch != 0) g_source_remove(rendezvous_watch);
    g_source_remove(interrupt_watch);
    g_source_remove(terminate_watch);
    g_object_unref(application);
    logging::info(logging::Target::lib, "窗口已关闭，退出");
    return status;
}

}  // namespace vantrel::shell
