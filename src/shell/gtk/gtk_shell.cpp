#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "json/writer.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/graphics.hpp"
#include "platform/paths.hpp"
#include "platform/process_variables.hpp"
#include "shell/app_icon.hpp"
#include "shell/desktop.hpp"
#include "shell/gtk/emit_script.hpp"
#include "shell/link_scope.hpp"

namespace quilltap::shell::gtk {
namespace {

constexpr log::Target kLog("quilltap_lib::shell::gtk");

constexpr const char* kScheme = "quilltap";
constexpr std::string_view kPageOrigin = "quilltap://app/";
constexpr const char* kTitle = "QuillTap";
constexpr const char* kTrayId = "quilltap";
constexpr const char* kTrayIconName = "quilltap-tray";
constexpr const char* kStorageName = "com.quilltap.desktop";
constexpr int kWidth = 900;
constexpr int kHeight = 670;
constexpr int kMinWidth = 768;
constexpr int kMinHeight = 600;

// A task for the main loop; owned by the idle source until it has run.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Every hand-over to the main thread goes through here, at default priority, so replies, events
// and tasks keep the order in which they were posted.
void post_to_main(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                  drop_task);
}

// The request path of a page address, without query or fragment; nothing for any address that
// is not the page's own origin.
std::optional<std::string> page_path(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) {
    return std::nullopt;
  }
  std::string path = "/" + std::string(uri.substr(kPageOrigin.size()));
  if (const auto cut = path.find_first_of("?#"); cut != std::string::npos) {
    path.resize(cut);
  }
  return path;
}

}  // namespace

// ---- the window ------------------------------------------------------------------------------

class MainWindow final : public Window {
 public:
  explicit MainWindow(GtkShell::Impl& impl) : impl_(impl) {}

  bool show() override;
  bool hide() override;
  bool set_focus() override;
  bool set_background(Rgba colour) override;
  bool present_raise() override;
  bool minimize() override;
  bool toggle_maximize() override;
  bool start_dragging() override;
  bool close() override;

 private:
  // Runs `action` with the live window at once on the main thread, else posts it there.
  bool act(std::function<bool(GtkWindow*, WebKitWebView*)> action);

  GtkShell::Impl& impl_;
};

struct LastPress {
  guint button = 0;
  gint x_root = 0;
  gint y_root = 0;
  guint32 time = 0;
};

struct GtkShell::Impl {
  GtkShell* owner = nullptr;
  GtkShellOptions options;
  std::thread::id main_thread = std::this_thread::get_id();
  StateRegistry state;

  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkCssProvider* css = nullptr;
  MainWindow main_window{*this};
  WindowEventHook window_hook;
  PageCommands page_commands;
  LastPress last_press;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items;  // id -> menu item
  std::map<GtkWidget*, std::string> item_ids;            // menu item -> id
  std::map<std::string, bool, std::less<>> item_enabled;
  TrayHandler on_select;

  std::atomic<bool> window_alive{false};
  std::mutex mutex;
  // Guarded by mutex.
  std::vector<EventListener> listeners;
  std::optional<int> exit_code;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  void create_window();
  void load_page();
  void handle_invoke(JSCValue* message, WebKitScriptMessageReply* reply);
  void choose(GtkWidget* item);
};

bool MainWindow::act(std::function<bool(GtkWindow*, WebKitWebView*)> action) {
  if (impl_.on_main_thread()) {
    return impl_.window != nullptr && action(GTK_WINDOW(impl_.window), impl_.view);
  }
  if (!impl_.window_alive) {
    return false;
  }
  post_to_main([&impl = impl_, action = std::move(action)] {
    if (impl.window != nullptr) {
      (void)action(GTK_WINDOW(impl.window), impl.view);
    }
  });
  return true;
}

bool MainWindow::show() {
  return act([](GtkWindow* w, WebKitWebView*) {
    gtk_widget_show(GTK_WIDGET(w));
    return true;
  });
}

bool MainWindow::hide() {
  // Only hidden, never destroyed: the page, its state and its timers live on.
  return act([](GtkWindow* w, WebKitWebView*) {
    gtk_widget_hide(GTK_WIDGET(w));
    return true;
  });
}

bool MainWindow::set_focus() {
  return act([](GtkWindow* w, WebKitWebView*) {
    gtk_window_present(w);
    return true;
  });
}

bool MainWindow::set_background(Rgba colour) {
  return act([this, colour](GtkWindow*, WebKitWebView* view) {
    const std::string css = "window { background-color: rgba(" + std::to_string(colour.red) + "," +
                            std::to_string(colour.green) + "," + std::to_string(colour.blue) + "," +
                            std::to_string(colour.alpha / 255.0) + "); }";
    GError* error = nullptr;
    const bool loaded = gtk_css_provider_load_from_data(impl_.css, css.c_str(), -1, &error);
    if (error != nullptr) {
      g_error_free(error);
    }
    const GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                       colour.alpha / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
    return loaded;
  });
}

bool MainWindow::present_raise() {
  return act([](GtkWindow* w, WebKitWebView*) {
    gtk_window_deiconify(w);
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_present(w);
    return true;
  });
}

bool MainWindow::minimize() {
  return act([](GtkWindow* w, WebKitWebView*) {
    gtk_window_iconify(w);
    return true;
  });
}

bool MainWindow::toggle_maximize() {
  return act([](GtkWindow* w, WebKitWebView*) {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return true;
  });
}

bool MainWindow::start_dragging() {
  return act([this](GtkWindow* w, WebKitWebView*) {
    const LastPress& press = impl_.last_press;
    if (press.button == 0) {
      return false;
    }
    gtk_window_begin_move_drag(w, static_cast<gint>(press.button), press.x_root, press.y_root,
                               press.time);
    return true;
  });
}

bool MainWindow::close() {
  // The window manager's own road: delete-event, and with it the window-event hook.
  return act([](GtkWindow* w, WebKitWebView*) {
    gtk_window_close(w);
    return true;
  });
}

// ---- callbacks -------------------------------------------------------------------------------

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  if (!impl.window_hook) {
    return FALSE;
  }
  return impl.window_hook(impl.main_window, WindowEvent::kCloseRequested) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  impl.window_alive = false;
  impl.window = nullptr;
  impl.view = nullptr;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  impl.last_press = LastPress{event->button, static_cast<gint>(event->x_root),
                              static_cast<gint>(event->y_root), event->time};
  return FALSE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& impl = *static_cast<GtkShell::Impl*>(data);
  const auto path = page_path(webkit_uri_scheme_request_get_uri(request));
  const auto asset = path ? impl.options.page(*path) : std::nullopt;
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The page's bytes live as long as the process, so the stream borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  const std::string type(asset->content_type);
  const std::string policy(kContentSecurityPolicy);
  // Once headers are set the content type given on its own is dropped: it goes in with them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  static_cast<GtkShell::Impl*>(data)->handle_invoke(message, reply);
  return TRUE;
}

// Hands a link the user chose to the system when it lies in the open scope; anything else is
// dropped.
void open_chosen_link(GtkShell& shell, WebKitNavigationAction* action) {
  if (!webkit_navigation_action_is_user_gesture(action)) {
    return;
  }
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr) {
    (void)shell.open_link(uri);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& shell = *static_cast<GtkShell::Impl*>(data)->owner;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      page_path(uri).has_value()) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Away from the page (a link, a script redirect, a dropped file) or into a new window: never
  // in this view. Links the user clicked, and the page's own new-window requests, may still go
  // to the system's handler.
  const auto kind = webkit_navigation_action_get_navigation_type(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    open_chosen_link(shell, action);
  }
  kLog.debug("refused a navigation away from the page");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_menu_item(GtkMenuItem* item, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->choose(GTK_WIDGET(item));
}

std::filesystem::path folder_or(const std::filesystem::path& given, const char* base) {
  return given.empty() ? std::filesystem::path(base) / kStorageName : given;
}

GdkPixbuf* icon_pixbuf() {
  // GdkPixbuf keeps the pixels it is given, so they live in a buffer it frees itself.
  const auto pixels = app_icon_rgba();
  auto* copy = static_cast<guchar*>(g_memdup2(pixels.data(), pixels.size()));
  return gdk_pixbuf_new_from_data(
      copy, GDK_COLORSPACE_RGB, TRUE, 8, kAppIconSize, kAppIconSize, kAppIconSize * 4,
      [](guchar* bytes, gpointer) { g_free(bytes); }, nullptr);
}

}  // namespace

void GtkShell::Impl::create_window() {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, kTitle);
  gtk_window_set_default_size(w, kWidth, kHeight);
  GdkGeometry limits{};
  limits.min_width = kMinWidth;
  limits.min_height = kMinHeight;
  gtk_window_set_geometry_hints(w, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(w, TRUE);
  // No system title bar (the page draws its own strip), but client-side decorations keep the
  // resize borders and the shadow, which a plain undecorated window would lose.
  GtkWidget* no_title = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  GtkCssProvider* flat = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      flat,
      "* { min-height: 0; padding: 0; margin: 0; border: 0; background: none; "
      "box-shadow: none; }",
      -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(no_title), GTK_STYLE_PROVIDER(flat),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(flat);
  gtk_widget_set_size_request(no_title, -1, 0);
  gtk_window_set_titlebar(w, no_title);
  GdkPixbuf* icon = icon_pixbuf();
  gtk_window_set_icon(w, icon);
  g_object_unref(icon);
  css = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  const auto data_folder = folder_or(options.web_data_folder, g_get_user_data_dir());
  const auto cache_folder = folder_or(options.web_cache_folder, g_get_user_cache_dir());
  g_mkdir_with_parents(data_folder.c_str(), 0700);
  g_mkdir_with_parents(cache_folder.c_str(), 0700);
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", data_folder.c_str(),
                                      "base-cache-directory", cache_folder.c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure (the clipboard API needs a secure context) and CORS-enabled (the module script loads
  // with crossorigin).
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "invoke",
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              options.page_console_to_stdout);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Without a GPU, WebKit would composite the page with OpenGL in Mesa's software rasteriser,
  // whose tiles and buffers sit in the web process (over 100 MB for this page); there the page
  // is painted without compositing.
  if (!platform::has_gpu_renderer()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  window_alive = true;
}

void GtkShell::Impl::load_page() {
  if (view != nullptr) {
    webkit_web_view_load_uri(view, std::string(kPageOrigin).c_str());
  }
}

void GtkShell::Impl::handle_invoke(JSCValue* message, WebKitScriptMessageReply* reply) {
  std::string command;
  std::string args = "{}";
  if (jsc_value_is_object(message)) {
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    if (jsc_value_is_string(cmd)) {
      char* text = jsc_value_to_string(cmd);
      command = text;
      g_free(text);
    }
    g_object_unref(cmd);
    JSCValue* value = jsc_value_object_get_property(message, "args");
    if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
      char* json = jsc_value_to_json(value, 0);
      args = json != nullptr ? json : "";
      g_free(json);
    }
    g_object_unref(value);
  }
  auto* script_context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  webkit_script_message_reply_ref(reply);
  // The reply must go back on the main thread, and the value's context must live until then.
  auto answer = [script_context, reply](std::string envelope) {
    post_to_main([script_context, reply, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(script_context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(script_context);
    });
  };
  if (command.empty() || !page_commands) {
    answer(R"({"err":"Command )" + command + R"( not found"})");
    return;
  }
  page_commands(PageCall{std::move(command), std::move(args), "main"}, std::move(answer));
}

void GtkShell::Impl::choose(GtkWidget* item) {
  const auto found = item_ids.find(item);
  if (found != item_ids.end() && on_select) {
    on_select(found->second);
  }
}

// ---- the shell -------------------------------------------------------------------------------

std::unique_ptr<GtkShell> GtkShell::open(GtkShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->owner = this;
  impl_->create_window();
}

GtkShell::~GtkShell() = default;

int GtkShell::run(Setup setup) {
  gtk_widget_show_all(impl_->window);
  post_to_main([this, setup = std::move(setup)] {
    if (auto ready = setup(*this); !ready) {
      kLog.error("setup failed: {}", ready.error().message);
      exit(101);
      return;
    }
    // Loaded only now, so every call of the page finds its commands.
    impl_->load_page();
  });
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->exit_code) {
      return *impl_->exit_code;
    }
  }
  gtk_main();
  std::lock_guard lock(impl_->mutex);
  return impl_->exit_code.value_or(0);
}

Window* GtkShell::window(std::string_view label) {
  if (label != "main" || !impl_->window_alive) {
    return nullptr;
  }
  return &impl_->main_window;
}

void GtkShell::on_window_event(WindowEventHook hook) { impl_->window_hook = std::move(hook); }

void GtkShell::serve_page(PageCommands commands) { impl_->page_commands = std::move(commands); }

bool GtkShell::open_link(std::string url) {
  if (!link_in_scope(url)) {
    kLog.info("refused to open a link outside the open scope");
    return false;
  }
  // The address goes to the default handler as an argument; no shell ever sees it.
  post_to_main([url = std::move(url)] {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      kLog.warn("no handler opened a link: {}", error != nullptr ? error->message : "unknown");
    }
    if (error != nullptr) {
      g_error_free(error);
    }
  });
  return true;
}

void GtkShell::emit_all(std::string_view name, const json::Value& payload) {
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(impl_->mutex);
    listeners = impl_->listeners;
  }
  post_to_main([&impl = *impl_, script = emit_script(name, payload)] {
    if (impl.view != nullptr) {
      // No callback: a page that cannot take the event simply misses it.
      webkit_web_view_evaluate_javascript(impl.view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
  for (const auto& listener : listeners) {
    listener(name, payload);
  }
}

void GtkShell::listen(EventListener listener) {
  std::lock_guard lock(impl_->mutex);
  impl_->listeners.push_back(std::move(listener));
}

void GtkShell::post(std::function<void()> task) { post_to_main(std::move(task)); }

void GtkShell::exit(int code) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->exit_code) {
      return;
    }
    impl_->exit_code = code;
  }
  post_to_main([] {
    if (gtk_main_level() > 0) {
      gtk_main_quit();
    }
  });
}

StateRegistry& GtkShell::state() { return impl_->state; }

Result<void> GtkShell::build_tray(std::vector<TrayEntry> entries, TrayHandler on_select) {
  Impl& impl = *impl_;
  if (impl.indicator != nullptr) {
    return make_error("tray", "the tray is already built");
  }
  // The icon goes to a file in a private folder; the tray host reads it by theme path and name.
  std::string icon_folder;
  if (!impl.options.icon_folder.empty() &&
      platform::ensure_private_folder(impl.options.icon_folder)) {
    GdkPixbuf* icon = icon_pixbuf();
    gchar* png = nullptr;
    gsize png_size = 0;
    GError* error = nullptr;
    if (gdk_pixbuf_save_to_buffer(icon, &png, &png_size, "png", &error, nullptr)) {
      const auto path = impl.options.icon_folder / (std::string(kTrayIconName) + ".png");
      if (auto written = platform::write_file_atomic(path, std::string_view(png, png_size));
          written) {
        icon_folder = impl.options.icon_folder.string();
      } else {
        kLog.warn("tray icon not written: {}", written.error().message);
      }
      g_free(png);
    } else if (error != nullptr) {
      kLog.warn("tray icon not encoded: {}", error->message);
      g_error_free(error);
    }
    g_object_unref(icon);
  }
  impl.indicator =
      app_indicator_new(kTrayId, kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl.indicator == nullptr) {
    return make_error("tray", "the tray icon could not be created");
  }
  if (!icon_folder.empty()) {
    // Without a tray host the indicator falls back to a status icon and looks for this folder in
    // the icon theme's search path; its lookup reads past the end of that list when the folder is
    // missing from it (a crash in some runs), so the folder is put there first.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder.c_str());
    app_indicator_set_icon_theme_path(impl.indicator, icon_folder.c_str());
    app_indicator_set_icon_full(impl.indicator, kTrayIconName, kTitle);
  }
  // AppIndicator has no tooltip; its title stands in.
  app_indicator_set_title(impl.indicator, kTitle);

  impl.menu = gtk_menu_new();
  for (const auto& entry : entries) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!entry.separator) {
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      impl.items[entry.id] = item;
      impl.item_ids[item] = entry.id;
      impl.item_enabled[entry.id] = entry.enabled;
      if (entry.enabled) {
        g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), &impl);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), item);
    gtk_widget_show(item);
  }
  impl.on_select = std::move(on_select);
  app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
  app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

void GtkShell::set_tray_text(std::string_view id, std::string text) {
  post_to_main([&impl = *impl_, id = std::string(id), text = std::move(text)] {
    if (const auto found = impl.items.find(id); found != impl.items.end()) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), text.c_str());
    }
  });
}

void GtkShell::click_tray_item(std::string id, std::function<void(bool clicked)> done) {
  post_to_main([&impl = *impl_, id = std::move(id), done = std::move(done)] {
    const auto found = impl.item_enabled.find(id);
    const bool enabled = found != impl.item_enabled.end() && found->second;
    if (enabled && impl.on_select) {
      impl.on_select(id);
    }
    if (done) {
      done(enabled);
    }
  });
}

}  // namespace quilltap::shell::gtk

namespace quilltap::shell {

bool display_available(const platform::Environment& environment) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (auto value = environment.get(name); value && !value->empty()) {
      return true;
    }
  }
  return false;
}

void prepare_desktop_environment() {
  // The web process's script engine sizes its heap by the machine's memory: on a machine of
  // many gigabytes it lets the heap grow to twice what it held after each full collection, and
  // WebKit's allocator keeps much of what each such peak touched (a long streamed reply left the
  // web process 100-170 MB larger). Sized as on a machine of 256 MB, it collects in full sooner.
  // A value set by the user is kept.
  platform::set_process_variable_if_unset("JSC_forceRAMSize", "268435456");
}

std::unique_ptr<Shell> open_desktop_shell(DesktopShellOptions options) {
  gtk::GtkShellOptions gtk;
  if (options.page) {
    gtk.page = std::move(options.page);
  }
  gtk.page_console_to_stdout = options.page_console_to_stdout;
  gtk.icon_folder = std::move(options.icon_folder);
  return gtk::GtkShell::open(std::move(gtk));
}

}  // namespace quilltap::shell
