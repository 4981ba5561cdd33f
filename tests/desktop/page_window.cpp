#include "page_window.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include "app/embedded_files.h"
#include "config/credentials.h"
#include "config/settings_file.h"
#include "runner/runner_registry.h"

namespace tw::test {
namespace {

using Clock = std::chrono::steady_clock;

void write_settings(const std::filesystem::path& folder, const std::string& server,
                    std::vector<AgentConfig> agents) {
  AppConfig config;
  config.server = server;
  config.agents = std::move(agents);
  write_test_file(folder / kSettingsFileName, settings_text(config));
}

// The script run for evaluate(): the expression's value as JSON text, or
// what it threw.
std::string evaluation_script(std::string_view expression) {
  return "(function () { try { var value = (" + std::string(expression) +
         "); return JSON.stringify(value === undefined ? null : value); }"
         " catch (e) { return JSON.stringify({ thrown: String(e && e.message ? e.message : e) }); "
         "} })()";
}

// Where a screenshot of that name goes, its folder made when missing.
std::filesystem::path shot_file(std::string_view name) {
  const std::filesystem::path folder = TAMBERLOWICK_WINDOW_SHOTS_DIR;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder / (std::string(name) + ".png");
}

// A test instance of its own: it never hands over to a running program. One
// for the whole test program, as in the program: a second one would not
// register again on the session bus.
GtkApplication* test_application() {
  static GtkApplication* const app = [] {
    GtkApplication* made =
        gtk_application_new("app.tamberlowick.desktop.tests", G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(made), nullptr, &error)) {
      ADD_FAILURE() << "the application did not register: " << (error ? error->message : "?");
      g_clear_error(&error);
    }
    return made;
  }();
  return app;
}

}  // namespace

PageWindow::PageWindow(TestPages test_pages)
    : PageWindow(StartingAgents{}, std::move(test_pages)) {}

PageWindow::PageWindow(StartingAgents starting, TestPages test_pages,
                       std::optional<WebMemoryPressure> memory_pressure) {
  app_ = test_application();

  WindowOptions options;
  // The watch goes in before the first page of the app.
  options.start_uri = "about:blank";
  options.website_data = folder_ / "webview";
  if (memory_pressure) options.memory_pressure = *memory_pressure;
  auto serve = [table = embedded_ui(), pages = std::move(test_pages)](
                   std::string_view path) -> std::expected<ServedFile, std::string> {
    if (auto page = pages.find(path.substr(0, path.find_first_of("?#"))); page != pages.end())
      return ServedFile{.path = page->first, .content_type = "text/html", .body = page->second};
    return serve_embedded(table, path);
  };
  window_ =
      std::make_unique<MainWindow>(app_, std::move(serve), options, [this] { ++close_requests_; });
  faults_ =
      std::make_unique<PageFaultWatch>(webkit_web_view_get_user_content_manager(window_->view()));
  g_signal_connect(window_->view(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_FINISHED)
                       ++static_cast<PageWindow*>(self)->loads_finished_;
                   }),
                   this);

  g_signal_connect(window_->view(), "draw",
                   G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer self) -> gboolean {
                     ++static_cast<PageWindow*>(self)->draws_;
                     return FALSE;
                   }),
                   this);

  // The program's own set-up, with the test's folder and credentials.
  auto* credentials = new MemoryCredentialStore();
  credentials_ = credentials;
  for (const AgentConfig& agent : starting.agents) {
    const std::string key = service_.add_agent(agent.alias, agent.provider);
    if (!store_agent_key(*credentials, agent.alias, key))
      ADD_FAILURE() << "the key of " << agent.alias << " was not stored";
  }
  write_settings(folder_.path(), service_.base_url(), std::move(starting.agents));
  AppCoreOptions core_options;
  core_options.data_folder =
      [folder = folder_.path()]() -> std::expected<std::filesystem::path, std::string> {
    return folder;
  };
  core_options.credentials = [credentials] {
    return std::unique_ptr<CredentialStore>(credentials);
  };
  core_options.registry = [](const RunnerServices& services) -> std::unique_ptr<AgentRegistry> {
    return std::make_unique<RunnerRegistry>(services);
  };
  core_options.opener = &window_->opener();
  core_options.page = &window_->bridge();
  auto core = AppCore::setup(std::move(core_options));
  if (!core) {
    ADD_FAILURE() << core.error();
    std::abort();  // nothing of this program can run without its core
  }
  core_ = std::move(*core);
  window_->bridge().set_command_handler(
      [this, core = core_.get()](std::string_view name, json args, CommandReply reply) {
        ++commands_handled_;
        if (name == "account_call") {
          reply = [this, action = json_str(args, "action"),
                   reply = std::move(reply)](CommandOutcome outcome) {
            {
              std::lock_guard lock(answers_mutex_);
              ++account_calls_answered_[action];
            }
            reply(std::move(outcome));
          };
        }
        core->dispatcher().dispatch(name, std::move(args), std::move(reply));
      });
  core_->wait_started();
  // The blank first page is done before the test's first load, which would
  // otherwise take that page's end for its own.
  if (!spin_until([this] { return loads_finished_ > 0; }, Clock::now() + kDefaultLimit))
    ADD_FAILURE() << "the window's first page did not load";
}

PageWindow::~PageWindow() {
  window_->hide();
  core_->begin_close();
  core_->finish_close();
  core_.reset();
  faults_.reset();
  window_.reset();
  service_.release();
}

std::vector<GtkDialog*> PageWindow::dialogs_shown() const {
  std::vector<GtkDialog*> shown;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (GTK_IS_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        gtk_window_get_transient_for(window) == window_->window())
      shown.push_back(GTK_DIALOG(window));
  }
  g_list_free(windows);
  return shown;
}

bool PageWindow::spin_until(const std::function<bool()>& done, Clock::time_point deadline) {
  // Wakes the loop now and then, so the deadline is seen while nothing happens.
  const guint tick = g_timeout_add(
      25, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

bool PageWindow::load(std::string_view uri, std::chrono::milliseconds limit) {
  const int before = loads_finished_;
  webkit_web_view_load_uri(window_->view(), std::string(uri).c_str());
  return spin_until([&] { return loads_finished_ > before; }, Clock::now() + limit);
}

json PageWindow::evaluate(std::string_view expression, const char* world) {
  struct Outcome {
    bool done = false;
    std::string text;
    std::string error;
  } outcome;
  const std::string script = evaluation_script(expression);
  webkit_web_view_evaluate_javascript(
      window_->view(), script.c_str(), static_cast<gssize>(script.size()), world, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value == nullptr) {
          out->error = error ? error->message : "no value";
          g_clear_error(&error);
        } else {
          char* text = jsc_value_to_string(value);
          out->text = text == nullptr ? "null" : text;
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  if (!spin_until([&] { return outcome.done; }, Clock::now() + kDefaultLimit)) {
    // The callback still points at `outcome`: nothing may outlive this frame.
    ADD_FAILURE() << "the script did not finish: " << expression;
    std::abort();
  }
  if (!outcome.error.empty()) return json{{"thrown", outcome.error}};
  auto parsed = json_parse(outcome.text);
  return parsed ? *parsed : json{{"thrown", "unreadable: " + outcome.text}};
}

bool PageWindow::wait_for(std::string_view condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::string check = "!!(" + std::string(condition) + ")";
  for (;;) {
    if (evaluate(check) == json(true)) return true;
    if (Clock::now() >= deadline) return false;
    // Lets the page, the web process and the core's replies move on a little.
    bool ticked = false;
    const guint pause = g_timeout_add(
        40,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &ticked);
    if (!spin_until([&] { return ticked; }, deadline)) g_source_remove(pause);
  }
}

bool PageWindow::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return spin_until(done, Clock::now() + limit);
}

int PageWindow::account_calls_answered(std::string_view action) const {
  std::lock_guard lock(answers_mutex_);
  auto found = account_calls_answered_.find(action);
  return found == account_calls_answered_.end() ? 0 : found->second;
}

void PageWindow::press_key(guint keyval) {
  GtkWidget* view = GTK_WIDGET(window_->view());
  gtk_widget_grab_focus(view);
  press_key_in(view, keyval);
}

void PageWindow::press_key_in_window(guint keyval) {
  press_key_in(GTK_WIDGET(window_->window()), keyval);
}

void PageWindow::press_key_in(GtkWidget* widget, guint keyval) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkKeymapKey* keys = nullptr;
  gint found = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &found);
  const guint16 code = found > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  g_free(keys);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.hardware_keycode = code;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

void PageWindow::mouse(Mouse what, double x, double y) {
  GtkWidget* view = GTK_WIDGET(window_->view());
  GdkEvent* event = gdk_event_new(what == Mouse::press     ? GDK_BUTTON_PRESS
                                  : what == Mouse::release ? GDK_BUTTON_RELEASE
                                                           : GDK_MOTION_NOTIFY);
  if (what == Mouse::drag) {
    event->motion.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    event->motion.send_event = TRUE;
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = x;
    event->motion.y = y;
    event->motion.state = GDK_BUTTON1_MASK;
  } else {
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    event->button.state = what == Mouse::release ? GDK_BUTTON1_MASK : 0;
  }
  gdk_event_set_device(
      event, gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view))));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

bool PageWindow::resize(int width, int height) {
  gtk_window_resize(window_->window(), width, height);
  return wait_for("window.innerWidth === " + std::to_string(width) +
                  " && window.innerHeight === " + std::to_string(height));
}

std::filesystem::path PageWindow::screenshot(std::string_view name) {
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } outcome;
  webkit_web_view_get_snapshot(
      window_->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        out->done = true;
      },
      &outcome);
  if (!spin_until([&] { return outcome.done; }, Clock::now() + kDefaultLimit)) {
    ADD_FAILURE() << "the snapshot did not finish";
    std::abort();
  }
  if (outcome.surface == nullptr) return {};
  const std::filesystem::path file = shot_file(name);
  const bool written =
      cairo_surface_write_to_png(outcome.surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(outcome.surface);
  return written ? file : std::filesystem::path();
}

PageWindow::ScreenImage PageWindow::on_screen() {
  GtkWidget* view = GTK_WIDGET(window_->view());
  // What the window drew so far reaches the display first.
  gdk_display_sync(gtk_widget_get_display(view));
  ScreenImage image;
  GtkAllocation box;
  gtk_widget_get_allocation(view, &box);
  // A widget without a window of its own lies at its allocation in its parent's.
  if (gtk_widget_get_has_window(view)) box.x = box.y = 0;
  GdkPixbuf* shown =
      gdk_pixbuf_get_from_window(gtk_widget_get_window(view), box.x, box.y, box.width, box.height);
  if (shown == nullptr) return image;
  image.width = gdk_pixbuf_get_width(shown);
  image.height = gdk_pixbuf_get_height(shown);
  const int stride = gdk_pixbuf_get_rowstride(shown);
  const int channels = gdk_pixbuf_get_n_channels(shown);
  const unsigned char* pixels = gdk_pixbuf_get_pixels(shown);
  image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const unsigned char* from = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
      std::copy(from, from + 3,
                image.rgb.begin() + (static_cast<std::ptrdiff_t>(y) * image.width + x) * 3);
    }
  }
  g_object_unref(shown);
  return image;
}

std::filesystem::path PageWindow::save(const ScreenImage& image, std::string_view name) {
  if (image.rgb.empty()) return {};
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(image.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, image.width,
                               image.height, image.width * 3, nullptr, nullptr);
  const std::filesystem::path file = shot_file(name);
  const bool written = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return written ? file : std::filesystem::path();
}

}  // namespace tw::test
