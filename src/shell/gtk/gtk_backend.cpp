// The Linux backend of the shell: GTK 3 and WebKitGTK 4.1, toolkit calls
// only; the engine (shell/engine.h) decides what the window does. Everything
// here runs on the GTK main thread; other threads reach it only through
// post_to_main (an idle source).
#include "shell/backend.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/bridge_script.h"

// From the GResource compiled out of the built page (ui_resources.c).
extern "C" void vantrel_ui_register_resource(void);

namespace vantrel::shell {

namespace {

constexpr const char* resource_root = "/app/vantrel/ui";
constexpr const char* message_handler = "vantrel";

// ---------------------------------------------------------------- main loop

using Job = std::function<void()>;

// Runs `job` on the main loop. Idle sources of one priority run in the order
// they were added, so answers and log events keep their order.
void post_idle(Job job) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            (*static_cast<Job*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
}

struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error != nullptr) g_error_free(error);
    }
    std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

bool session_bus_available() {
    GErrorText failure;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure.error);
    if (bus == nullptr) return false;
    g_object_unref(bus);
    return true;
}

// ---------------------------------------------------------- scheme requests

void finish_not_found(WebKitURISchemeRequest* request, const std::string& text) {
    GError* not_found = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", text.c_str());
    webkit_uri_scheme_request_finish_error(request, not_found);
    g_error_free(not_found);
}

void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const std::string& content_type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                     content_type.c_str());
    g_object_unref(stream);
}

// A file of the embedded page, from the GResource.
void serve_page_file(WebKitURISchemeRequest* request, const PageFile& file) {
    const std::string name = resource_root + file.path;
    GBytes* bytes = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return finish_not_found(request, "no such page file: " + file.path);
    finish_with_bytes(request, bytes, file.content_type);
    g_bytes_unref(bytes);
}

// A read done on a GIO worker thread, then answered on the main loop.
struct ReadJob {
    std::function<Result<SchemeFile>()> read;
    Result<SchemeFile> outcome = Error{"not read"};
};

void serve_read_off_main_loop(WebKitURISchemeRequest* request, ReadOffMainLoop route) {
    GTask* task = g_task_new(request, nullptr, [](GObject* source, GAsyncResult* result, gpointer) {
        auto* job = static_cast<ReadJob*>(g_task_get_task_data(G_TASK(result)));
        auto* answered = WEBKIT_URI_SCHEME_REQUEST(source);
        if (!job->outcome) return finish_not_found(answered, job->outcome.error().message);
        GBytes* bytes = g_bytes_new(job->outcome->bytes.data(), job->outcome->bytes.size());
        finish_with_bytes(answered, bytes, job->outcome->content_type);
        g_bytes_unref(bytes);
    }, nullptr);
    g_task_set_task_data(task, new ReadJob{std::move(route.read)},
                         [](gpointer data) { delete static_cast<ReadJob*>(data); });
    g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer data, GCancellable*) {
        auto* job = static_cast<ReadJob*>(data);
        job->outcome = job->read();
        g_task_return_boolean(running, TRUE);
    });
    g_object_unref(task);
}

// ---------------------------------------------------------------- dialogs

struct PendingDialog {
    Reply reply;
    bool multiple = false;
};

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    nlohmann::ordered_json chosen = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        nlohmann::ordered_json paths = nlohmann::ordered_json::array();
        for (GSList* item = names; item != nullptr; item = item->next) {
            paths.push_back(static_cast<const char*>(item->data));
        }
        g_slist_free_full(names, g_free);
        if (pending->multiple) {
            chosen = std::move(paths);
        } else if (!paths.empty()) {
            chosen = paths.front();
        }
    }
    pending->reply(std::move(chosen));
    g_object_unref(dialog);
}

void show_file_dialog(GtkWidget* parent, GtkFileChooserAction action, const std::string& title,
                      const std::string& default_path, bool multiple, Reply reply) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                    parent != nullptr ? GTK_WINDOW(parent) : nullptr, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
    if (default_path.empty()) {
        // Open in the home folder rather than the list of recent files.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
    } else {
        if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), default_path.c_str());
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
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &failure.error) == FALSE) {
        return Error{failure.text()};
    }
    return {};
}

// The file manager is shown the folder that holds the path.
Status reveal_in_file_manager(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GFile* parent = g_file_query_file_type(file, G_FILE_QUERY_INFO_NONE, nullptr) == G_FILE_TYPE_DIRECTORY
                        ? G_FILE(g_object_ref(file))
                        : g_file_get_parent(file);
    g_object_unref(file);
    if (parent == nullptr) return Error{"the path has no folder to show"};
    char* uri = g_file_get_uri(parent);
    g_object_unref(parent);
    auto launched = launch_uri(uri);
    g_free(uri);
    return launched;
}

// ------------------------------------------------------------------ backend

class GtkBackend final : public Backend {
public:
    GtkBackend() { vantrel_ui_register_resource(); }
    ~GtkBackend() override;
    GtkBackend(const GtkBackend&) = delete;
    GtkBackend& operator=(const GtkBackend&) = delete;

    void post_to_main(std::function<void()> job) override { post_idle(std::move(job)); }
    bool keeps_single_instance() override;
    void watch_readable(int fd, std::function<void()> on_readable) override;
    int run_main_loop(std::string_view application_id, std::span<char*> arguments,
                      std::function<void()> on_launch) override;
    void open_window(const WindowSpec& spec, WindowEvents& events) override;
    void present_window() override;
    void destroy_window(bool keep_running) override;
    void release_application() override;
    void evaluate_script(const std::string& script, std::function<void()> done) override;
    Desktop desktop() override;

private:
    static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer data);
    static void on_activate(GApplication*, gpointer data);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    WebKitWebView* create_view(const WindowSpec& spec);

    std::optional<bool> unique_on_bus_;
    GtkApplication* application_ = nullptr;  // while the main loop runs
    std::function<void()> on_launch_;
    std::vector<std::unique_ptr<std::function<void()>>> fd_watchers_;
    std::vector<guint> sources_;  // removed when the main loop ends
    WindowEvents* events_ = nullptr;
    WindowSpec spec_;
    GtkWidget* window_ = nullptr;  // owned by the application; cleared on destroy
    bool held_ = false;            // the application runs on without a window
    WebKitWebView* view_ = nullptr;
};

GtkBackend::~GtkBackend() {
    for (guint source : sources_) g_source_remove(source);
}

bool GtkBackend::keeps_single_instance() {
    if (!unique_on_bus_) unique_on_bus_ = session_bus_available();
    return *unique_on_bus_;
}

void GtkBackend::watch_readable(int fd, std::function<void()> on_readable) {
    fd_watchers_.push_back(std::make_unique<std::function<void()>>(std::move(on_readable)));
    sources_.push_back(g_unix_fd_add(
        fd, G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_CONTINUE;
        },
        fd_watchers_.back().get()));
}

int GtkBackend::on_command_line(GApplication*, GApplicationCommandLine*, gpointer data) {
    static_cast<GtkBackend*>(data)->on_launch_();
    return 0;
}

// org.freedesktop.Application.Activate over the bus (a desktop's launcher
// or a notice's click, through the D-Bus activatable desktop entry): the
// window opens, or the open one comes forward, as for a command line.
void GtkBackend::on_activate(GApplication*, gpointer data) { static_cast<GtkBackend*>(data)->on_launch_(); }

int GtkBackend::run_main_loop(std::string_view application_id, std::span<char*> arguments,
                              std::function<void()> on_launch) {
    on_launch_ = std::move(on_launch);
    const std::string identifier(application_id);
    application_ = gtk_application_new(
        identifier.c_str(), GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (keeps_single_instance() ? 0 : G_APPLICATION_NON_UNIQUE)));
    g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);
    g_signal_connect(application_, "activate", G_CALLBACK(on_activate), this);

    // SIGINT and SIGTERM end the application as closing the window does.
    auto quit = +[](gpointer data) -> gboolean {
        g_application_quit(G_APPLICATION(data));
        return G_SOURCE_CONTINUE;
    };
    sources_.push_back(g_unix_signal_add(SIGINT, quit, application_));
    sources_.push_back(g_unix_signal_add(SIGTERM, quit, application_));

    std::vector<char*> argv(arguments.begin(), arguments.end());
    argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(application_), static_cast<int>(arguments.size()), argv.data());
    for (guint source : sources_) g_source_remove(source);
    sources_.clear();
    g_object_unref(application_);
    application_ = nullptr;
    return status;
}

// ------------------------------------------------------------------ window

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (backend->events_ == nullptr || uri == nullptr) return finish_not_found(request, "no window");
    auto route = backend->events_->route_request(uri);
    if (auto* file = std::get_if<PageFile>(&route)) return serve_page_file(request, *file);
    if (auto* read = std::get_if<ReadOffMainLoop>(&route)) return serve_read_off_main_loop(request, std::move(*read));
    finish_not_found(request, std::get<NotFound>(route).text);
}

void GtkBackend::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    if (backend->view_ == nullptr || backend->events_ == nullptr) return;
    const char* uri = webkit_web_view_get_uri(backend->view_);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (uri == nullptr || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    backend->events_->page_message(uri, text);
    g_free(text);
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, backend->spec_.application_name.c_str());
    webkit_application_info_set_version(info, backend->spec_.version_major, backend->spec_.version_minor,
                                        backend->spec_.version_patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer shown) {
                         return static_cast<GtkBackend*>(shown)->view_;
                     }),
                     data);
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* backend = static_cast<GtkBackend*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool allowed = uri != nullptr && backend->events_ != nullptr &&
                         backend->events_->allow_navigation(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The window shows one small page of our own: no memory caches or page cache
// for pages it will never load again. Media, WebGL and Web Audio are off: the
// page uses none of them, and what is off cannot be attacked. (Drawing
// without hardware acceleration was tried: WebKit's snapshots, which
// WebDriver's screenshots use, then never finish.)
void make_light(WebKitWebContext* context, WebKitSettings* settings) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
}

WebKitWebView* GtkBackend::create_view(const WindowSpec& spec) {
    WebKitWebContext* context = webkit_web_context_new();
    WebKitSettings* settings = webkit_settings_new();
    make_light(context, settings);
    webkit_web_context_register_uri_scheme(context, spec.scheme.c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, spec.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, spec.scheme.c_str());
    if (spec.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(gtk::bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, (std::string("script-message-received::") + message_handler).c_str(),
                     G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, message_handler);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, "is-controlled-by-automation",
                                              spec.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* backend = static_cast<GtkBackend*>(data);
                         if (backend->window_ != nullptr) gtk_window_close(GTK_WINDOW(backend->window_));
                     }),
                     this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    return view;
}

void GtkBackend::open_window(const WindowSpec& spec, WindowEvents& events) {
    spec_ = spec;
    events_ = &events;
    view_ = create_view(spec);

    window_ = gtk_application_window_new(application_);
    gtk_widget_set_name(window_, "main");
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource((resource_root + spec.icon_path).c_str(), nullptr)) {
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* backend = static_cast<GtkBackend*>(data);
                         backend->window_ = nullptr;
                         backend->view_ = nullptr;
                         if (backend->events_ != nullptr) backend->events_->window_closed();
                     }),
                     this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* backend = static_cast<GtkBackend*>(data);
                         if (backend->events_ == nullptr) return FALSE;
                         return backend->events_->close_requested() ? FALSE : TRUE;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, spec.page_uri.c_str());
    gtk_widget_show_all(window_);
}

void GtkBackend::present_window() {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkBackend::destroy_window(bool keep_running) {
    if (keep_running && !held_ && application_ != nullptr) {
        g_application_hold(G_APPLICATION(application_));
        held_ = true;
    }
    if (window_ != nullptr) gtk_widget_destroy(window_);
}

void GtkBackend::release_application() {
    if (!held_ || application_ == nullptr) return;
    held_ = false;
    g_application_release(G_APPLICATION(application_));
}

void GtkBackend::evaluate_script(const std::string& script, std::function<void()> done) {
    if (view_ == nullptr) {
        if (done) post_idle(std::move(done));
        return;
    }
    GAsyncReadyCallback finished = nullptr;
    Job* waiting = nullptr;
    if (done) {
        waiting = new Job(std::move(done));
        finished = [](GObject* view, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<Job> job(static_cast<Job*>(data));
            GErrorText failure;
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result,
                                                                             &failure.error)) {
                g_object_unref(value);
            }
            (*job)();
        };
    }
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, finished, waiting);
}

Desktop GtkBackend::desktop() {
    Desktop desktop;
    desktop.open_dialog = [this](const OpenDialogOptions& options, Reply reply) {
        show_file_dialog(window_,
                         options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                         options.title, options.default_path, options.multiple, std::move(reply));
    };
    desktop.open_link = launch_uri;
    desktop.reveal = reveal_in_file_manager;
    return desktop;
}

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace vantrel::shell
