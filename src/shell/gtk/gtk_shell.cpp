// Only the GTK 3 + WebKitGTK 4.1 window shell lives here: the development build's real web engine.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/text.h"
#include "platform/process.h"
#include "shell/bridge_host.h"
#include "shell/native.h"

namespace velmora::shell {
namespace {

// Pixels along each edge of the frameless window that resize it instead of reaching the page.
constexpr int kResizeBorder = 6;

// Shared by the shell, the facade, the GTK callbacks and the worker threads. create_window builds
// it with make_shared, so a callback given only the raw pointer can still take a shared_ptr
// through shared_from_this.
struct GtkState : std::enable_shared_from_this<GtkState> {
  WindowOptions options;
  std::unique_ptr<BridgeHost> host;
  std::string script;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // True from just before the first page load until the window's destroy signal; other threads
  // read it, hence atomic.
  std::atomic<bool> alive{false};
  // Set by the first map-event, so the worker starts once however often the window is mapped
  // again.
  std::atomic<bool> worker_started{false};
  std::function<void(Window&)> worker;
  Window* facade = nullptr;

  // The last button press seen over the page, for a move started by the page's drag message.
  double press_x = 0, press_y = 0;
  // Stays GDK_CURRENT_TIME until the first press is seen.
  guint32 press_time = GDK_CURRENT_TIME;
  GdkCursor* edge_cursor = nullptr;
};

// Runs `task` on the GTK main loop's thread; from that thread itself it runs at once.
void on_ui(std::function<void()> task) {
  // The task is boxed on the heap, and GLib's destroy notify deletes the box. The null context
  // means the default main context, which gtk_main iterates.
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // Exceptions must not unwind through the C callback. G_SOURCE_REMOVE makes each task run
        // only once.
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Coordinates are relative to the view. With width 800, x 797 lies on the right edge (797 >= 794),
// while x 6 is not on the left. Corners are tested first, so the top-left 6 by 6 square resizes
// diagonally. When hit is false the returned edge means nothing.
GdkWindowEdge edge_at(GtkState& s, double x, double y, bool& hit) {
  const int w = gtk_widget_get_allocated_width(GTK_WIDGET(s.view));
  const int h = gtk_widget_get_allocated_height(GTK_WIDGET(s.view));
  const bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  const bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  hit = left || right || top || bottom;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  return GDK_WINDOW_EDGE_EAST;
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    default: return "e-resize";
  }
}

// The press is stored before any filter, so a later drag message from the page starts the move
// from where its mousedown happened.
gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& s = *static_cast<GtkState*>(data);
  s.press_x = event->x_root;
  s.press_y = event->y_root;
  s.press_time = event->time;
  // Only a single left press on a frameless window can resize; double presses, other buttons and
  // framed windows go on to the page.
  if (!s.options.frameless || event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
  bool hit = false;
  const GdkWindowEdge edge = edge_at(s, event->x, event->y, hit);
  if (!hit) return FALSE;
  gtk_window_begin_resize_drag(GTK_WINDOW(s.window), edge, 1, static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto& s = *static_cast<GtkState*>(data);
  if (!s.options.frameless) return FALSE;
  bool hit = false;
  const GdkWindowEdge edge = edge_at(s, event->x, event->y, hit);
  // Away from the border FALSE lets the engine choose the cursor.
  if (!hit) return FALSE;
  // Over the border the page gets no motion, so the engine cannot put its own cursor back.
  if (s.edge_cursor) g_object_unref(s.edge_cursor);
  // A new cursor replaces the previous one on each motion over the border; the last is released
  // after the main loop ends.
  s.edge_cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(edge));
  if (GdkWindow* w = gtk_widget_get_window(widget)) gdk_window_set_cursor(w, s.edge_cursor);
  return TRUE;
}

void start_drag(GtkState& s) {
  if (!s.window) return;
  gtk_window_begin_move_drag(GTK_WINDOW(s.window), 1, static_cast<gint>(s.press_x), static_cast<gint>(s.press_y),
                             s.press_time);
}

// Runs on the UI thread. The reply and its JS context are referenced so the page's promise can be
// answered after a worker finishes. finish answers and releases both, so it must run exactly once
// per message.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  // Holding a shared_ptr keeps the state, and the BridgeHost in it, alive while the reply lambdas
  // are pending.
  auto state = static_cast<GtkState*>(data)->shared_from_this();
  gchar* raw = jsc_value_to_string(value);
  const std::string text = raw ? raw : "";
  g_free(raw);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto finish = [reply, context](const std::string& answer) {
    JSCValue* v = jsc_value_new_string(context, answer.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  const bool answered = state->host->receive(
      text,
      [state, finish](std::string answer) {
        // deliver is called on a worker thread, so the answer is moved to the UI thread before
        // WebKit is touched.
        on_ui([state, finish, answer = std::move(answer)] { finish(answer); });
      },
      [state](const ShellRequest& request) {
        if (request.name == "drag") start_drag(*state);
      });
  // A shell request or an unanswerable message still settles the page's promise with an empty
  // string, which the script's post ignores.
  if (!answered) finish("");
  return TRUE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto state = static_cast<GtkState*>(data)->shared_from_this();
  // The worker runs on its own detached thread, so it can block without freezing the window; it
  // reaches the window through the facade.
  if (state->worker_started.exchange(true) || !state->worker) return FALSE;
  std::thread([state] {
    platform::set_thread_name("velmora-startup");
    try {
      state->worker(*state->facade);
    } catch (...) {
    }
  }).detach();
  return FALSE;
}

class GtkWindowFacade : public Window {
 public:
  explicit GtkWindowFacade(std::shared_ptr<GtkState> state) : state_(std::move(state)) {}

  void evaluate_script(const std::string& script) override {
    if (!state_->alive) throw std::runtime_error("окно ещё не готово или уже закрыто");
    // The earlier check only reports misuse. The task checks alive again on the UI thread because
    // the window may be destroyed before it runs.
    on_ui([s = state_, script] {
      if (s->alive && s->view)
        webkit_web_view_evaluate_javascript(s->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
  }

  void load_page(const std::filesystem::path& file) override {
    if (!state_->alive) throw std::runtime_error("окно ещё не готово или уже закрыто");
    on_ui([s = state_, uri = file_uri(file)] {
      if (s->alive && s->view) webkit_web_view_load_uri(s->view, uri.c_str());
    });
  }

  void minimize() override {
    if (!state_->alive) throw std::runtime_error("окно закрыто");
    on_ui([s = state_] {
      if (s->alive) gtk_window_iconify(GTK_WINDOW(s->window));
    });
  }

  // Closing an already closed window does nothing and, unlike the other operations, does not
  // throw.
  void destroy() override {
    on_ui([s = state_] {
      if (s->alive && s->window) gtk_widget_destroy(s->window);
    });
  }

 private:
  std::shared_ptr<GtkState> state_;
};

class GtkShell : public WindowShell {
 public:
  Window& create_window(const WindowOptions& options, Bridge bridge) override {
    if (state_) throw std::logic_error("the launcher has one window");
    state_ = std::make_shared<GtkState>();
    state_->options = options;
    state_->script = injected_script(Transport::WebKitReply, bridge.operations);
    state_->host = std::make_unique<BridgeHost>(std::move(bridge));
    facade_ = std::make_unique<GtkWindowFacade>(state_);
    // The state points back at the facade, which the shell owns, so the pointer is valid as long
    // as the shell.
    state_->facade = facade_.get();
    return *facade_;
  }

  void run(const EventLoopOptions& loop) override {
    if (!state_) throw std::logic_error("no window to show");
    // Must succeed before any GTK or WebKit object below is made; without a display nothing is
    // built.
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("no display for the window");
    // The page is dark; the engine's native pop-ups (a drop-down's list) are drawn by the toolkit
    // and follow its theme, so that theme is asked for in its dark variant.
    if (GtkSettings* settings = gtk_settings_get_default())
      g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GtkState& s = *state_;
    s.worker = loop.worker;

    WebKitWebsiteDataManager* data = nullptr;
    // Private mode keeps site data in memory only; otherwise it lives under storage_dir/data and
    // storage_dir/cache.
    if (loop.private_mode) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      const std::string base = path_to_utf8(loop.storage_dir / "data");
      const std::string cache = path_to_utf8(loop.storage_dir / "cache");
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(s.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered; the detail "velmora" matches the handler name
    // the WebKitReply script posts to.
    g_signal_connect(content, "script-message-with-reply-received::velmora", G_CALLBACK(on_message), &s);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "velmora", nullptr);

    s.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(s.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The context menu would offer "reload" and "back", which the launcher's pages do not expect.
    g_signal_connect(s.view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                             WebKitHitTestResult*, gpointer) -> gboolean {
                       return TRUE;
                     }),
                     nullptr);

    // A background that is not "#rrggbb" falls back to the fixed colour. The same colour fills the
    // view before the page paints and the window behind it.
    const Rgb rgb = parse_colour(s.options.background).value_or(Rgb{0x0c, 0x0c, 0x0e});
    const GdkRGBA background{rgb.r / 255.0, rgb.g / 255.0, rgb.b / 255.0, 1.0};
    webkit_web_view_set_background_color(s.view, &background);

    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s.window), s.options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(s.window), s.options.width, s.options.height);
    GdkGeometry hints{};
    hints.min_width = s.options.min_width;
    hints.min_height = s.options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(GTK_WINDOW(s.window), !s.options.frameless);
    gtk_window_set_position(GTK_WINDOW(s.window), GTK_WIN_POS_CENTER);
    gtk_widget_override_background_color(s.window, GTK_STATE_FLAG_NORMAL, &background);

    // Without these masks the view would not deliver the presses and motions that on_press and
    // on_motion need.
    gtk_widget_add_events(GTK_WIDGET(s.view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
    g_signal_connect(s.view, "button-press-event", G_CALLBACK(on_press), &s);
    g_signal_connect(s.view, "motion-notify-event", G_CALLBACK(on_motion), &s);
    g_signal_connect(s.window, "map-event", G_CALLBACK(on_mapped), &s);
    // The pointers are cleared before the loop quits, so a task queued by on_ui afterwards finds
    // alive false and touches nothing.
    g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto& st = *static_cast<GtkState*>(data);
                       st.alive = false;
                       st.view = nullptr;
                       st.window = nullptr;
                       gtk_main_quit();
                     }),
                     &s);

    gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
    // Set before the first load and before show, so the worker started on map-event can use the
    // facade at once.
    s.alive = true;
    webkit_web_view_load_uri(s.view, file_uri(s.options.first_page).c_str());
    gtk_widget_show_all(s.window);
    // Blocks until the destroy handler calls gtk_main_quit.
    gtk_main();

    // Calls still running finish here; replies they hand to the finished loop are dropped.
    s.host.reset();
    if (s.edge_cursor) g_object_unref(s.edge_cursor);
    s.edge_cursor = nullptr;
  }

 private:
  std::shared_ptr<GtkState> state_;
  std::unique_ptr<GtkWindowFacade> facade_;
};

}  // namespace

std::unique_ptr<WindowShell> make_native_shell() { return std::make_unique<GtkShell>(); }

}  // namespace velmora::shell
