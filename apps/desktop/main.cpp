// desktop: a window that shows a web page, normally the monitoring web UI of
// the Montaro server, which it starts beside itself and stops on close.
//
//   desktop            shows http://127.0.0.1:8091/ and starts Montaro
//   desktop <address>  shows the address; starts nothing

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Core/Platform/ChildProcess.h"
#include "Core/Platform/Process.h"
#include "apps/desktop/DesktopIcon.h"

namespace fs = std::filesystem;
using Pelorin::Core::Platform::ChildProcess;

namespace {

constexpr const char* kTitle = "Nivora Desktop";
constexpr const char* kDefaultAddress = "http://127.0.0.1:8091/";
constexpr const char* kServerName = "Montaro";
constexpr const char* kProfileFolder = "desktop-profile";
constexpr int kWidth = 1440;
constexpr int kHeight = 920;
constexpr const char* kBackgroundCss = "window { background-color: rgb(7, 16, 20); }";

// Program-wide state: the browser view (empty until created) and the
// started server, if any.
struct Shell {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  ChildProcess server;
  bool quitRequested = false;
};

Shell gShell;

// The folder of the running executable, or an empty path when it cannot be
// told (never the current folder: Montaro is only ever started from here).
fs::path executableDirectory() {
  try {
    return Pelorin::Core::Platform::executablePath().parent_path();
  } catch (const std::exception&) {
    return {};
  }
}

void showError(GtkWidget* window, const char* text) {
  GtkWidget* dialog = gtk_message_dialog_new(
      window ? GTK_WINDOW(window) : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text);
  gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Starts Montaro from the executable's own folder. Without a known folder the
// server counts as missing: a bare name would run whatever file of that name
// lies in the current folder.
bool startMonitoringServer() {
  const fs::path folder = executableDirectory();
  if (folder.empty()) return false;
  const fs::path path = folder / kServerName;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return false;
  try {
    gShell.server = ChildProcess::spawn(path, {"--host", "127.0.0.1", "--port", "8091"}, folder);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void stopMonitoringServer() { gShell.server.terminate(); }

gboolean suppressContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                             gpointer) {
  return TRUE;
}

void createWebView(GtkWidget* window, const std::string& address) {
  const fs::path profile = executableDirectory() / kProfileFolder;
  const std::string data = (profile / "data").string();
  const std::string cache = (profile / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  if (manager == nullptr) {
    showError(window, "Inicializace WebView2 selhala.");
    return;
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (context == nullptr) {
    showError(window, "Microsoft Edge WebView2 Runtime není dostupný.");
    return;
  }
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  if (view == nullptr) {
    showError(window, "WebView2 controller se nepodařilo vytvořit.");
    return;
  }
  gShell.view = WEBKIT_WEB_VIEW(view);
  if (WebKitSettings* settings = webkit_web_view_get_settings(gShell.view)) {
    webkit_settings_set_enable_developer_extras(settings, TRUE);
  }
  g_signal_connect(view, "context-menu", G_CALLBACK(suppressContextMenu), nullptr);
  const GdkRGBA background{7 / 255.0, 16 / 255.0, 20 / 255.0, 1.0};
  webkit_web_view_set_background_color(gShell.view, &background);
  webkit_web_view_load_uri(gShell.view, address.c_str());
  // The view is the window's only child, so it always fills the client area.
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
}

void onDestroy(GtkWidget*, gpointer) {
  gShell.view = nullptr;
  gShell.window = nullptr;
  stopMonitoringServer();
  gShell.quitRequested = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Ctrl+C or a termination request closes the window like the user would, so
// the server never outlives the shell.
gboolean onTerminateSignal(gpointer) {
  if (gShell.window != nullptr) {
    gtk_widget_destroy(gShell.window);
  } else {
    onDestroy(nullptr, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

void applyBackground(GtkWidget* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kBackgroundCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// The whole command line after the program name is the address.
std::string addressFrom(int argc, char** argv) {
  std::string address;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) address += ' ';
    address += argv[i];
  }
  return address.empty() ? kDefaultAddress : address;
}

}  // namespace

int main(int argc, char** argv) {
  // GTK would take its own options from the command line; the address is
  // read from the untouched arguments.
  const std::string address = addressFrom(argc, argv);
  if (!gtk_init_check(nullptr, nullptr)) return 1;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return 2;
  gShell.window = window;
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GList* icons = Pelorin::Desktop::makeWindowIcons();
  gtk_window_set_icon_list(GTK_WINDOW(window), icons);
  g_list_free_full(icons, g_object_unref);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  applyBackground(window);
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), nullptr);
  g_unix_signal_add(SIGINT, onTerminateSignal, nullptr);
  g_unix_signal_add(SIGTERM, onTerminateSignal, nullptr);
  gtk_widget_show(window);

  if (address == kDefaultAddress && !startMonitoringServer()) {
    showError(window, "Vedle klienta chybí Montaro.exe.");
    gtk_widget_destroy(window);
  } else {
    createWebView(window, address);
  }

  if (!gShell.quitRequested) gtk_main();
  stopMonitoringServer();
  return 0;
}
