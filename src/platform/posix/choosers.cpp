#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/platform.hpp"
#include "utf8.hpp"

#if PELTA2VELUNE_GTK_AT_RUN_TIME
#include <dlfcn.h>
#endif

namespace pelta::platform {
namespace {

// The GTK and GLib functions the dialogs call. The .deb's program links GTK; the portable program
// opens it at run time where the system has it, and uses the console choosers where it has not.
// Both run the same dialog code through this table.
struct Gtk {
  decltype(&::gtk_init_check) init_check;
  decltype(&::gtk_events_pending) events_pending;
  decltype(&::gtk_main_iteration) main_iteration;
  decltype(&::gtk_file_chooser_dialog_new) file_chooser_dialog_new;
  decltype(&::gtk_file_chooser_add_filter) file_chooser_add_filter;
  decltype(&::gtk_file_chooser_set_filter) file_chooser_set_filter;
  decltype(&::gtk_file_chooser_get_filenames) file_chooser_get_filenames;
  decltype(&::gtk_file_filter_new) file_filter_new;
  decltype(&::gtk_file_filter_set_name) file_filter_set_name;
  decltype(&::gtk_file_filter_add_pattern) file_filter_add_pattern;
  decltype(&::gtk_dialog_run) dialog_run;
  decltype(&::gtk_widget_destroy) widget_destroy;
  decltype(&::g_slist_free_full) slist_free_full;
  decltype(&::g_free) free;
};

#if PELTA2VELUNE_GTK_AT_RUN_TIME
template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

// GTK 3 as the system has it, or null when it has none (or one without these functions). GLib's
// functions are found through GTK, which depends on it. The library stays loaded to the end.
const Gtk* load_gtk() {
  static const Gtk* const loaded = []() -> const Gtk* {
    void* library = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static Gtk gtk{};
    if (resolve(library, "gtk_init_check", gtk.init_check) &&
        resolve(library, "gtk_events_pending", gtk.events_pending) &&
        resolve(library, "gtk_main_iteration", gtk.main_iteration) &&
        resolve(library, "gtk_file_chooser_dialog_new", gtk.file_chooser_dialog_new) &&
        resolve(library, "gtk_file_chooser_add_filter", gtk.file_chooser_add_filter) &&
        resolve(library, "gtk_file_chooser_set_filter", gtk.file_chooser_set_filter) &&
        resolve(library, "gtk_file_chooser_get_filenames", gtk.file_chooser_get_filenames) &&
        resolve(library, "gtk_file_filter_new", gtk.file_filter_new) &&
        resolve(library, "gtk_file_filter_set_name", gtk.file_filter_set_name) &&
        resolve(library, "gtk_file_filter_add_pattern", gtk.file_filter_add_pattern) &&
        resolve(library, "gtk_dialog_run", gtk.dialog_run) &&
        resolve(library, "gtk_widget_destroy", gtk.widget_destroy) &&
        resolve(library, "g_slist_free_full", gtk.slist_free_full) &&
        resolve(library, "g_free", gtk.free))
      return &gtk;
    return nullptr;
  }();
  return loaded;
}
#else
const Gtk* load_gtk() {
  static const Gtk gtk{
      &::gtk_init_check,
      &::gtk_events_pending,
      &::gtk_main_iteration,
      &::gtk_file_chooser_dialog_new,
      &::gtk_file_chooser_add_filter,
      &::gtk_file_chooser_set_filter,
      &::gtk_file_chooser_get_filenames,
      &::gtk_file_filter_new,
      &::gtk_file_filter_set_name,
      &::gtk_file_filter_add_pattern,
      &::gtk_dialog_run,
      &::gtk_widget_destroy,
      &::g_slist_free_full,
      &::g_free,
  };
  return &gtk;
}
#endif

// GTK's checked casts (GTK_FILE_CHOOSER, GTK_DIALOG) call into GTK by name, which the portable
// program cannot; the dialog is made as a file chooser dialog, so the plain casts hold.
GtkFileChooser* as_chooser(GtkWidget* dialog) { return reinterpret_cast<GtkFileChooser*>(dialog); }
GtkDialog* as_dialog(GtkWidget* dialog) { return reinterpret_cast<GtkDialog*>(dialog); }

bool is_existing_file(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

class GtkChoosers final : public Choosers {
 public:
  explicit GtkChoosers(const Gtk& gtk) : gtk_(gtk) {}

  ChooserAnswer pick_folder() override {
    GtkWidget* dialog = gtk_.file_chooser_dialog_new(
        "Select your Pelta folder", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    ChooserAnswer answer = run(dialog, /*must_be_file=*/false);
    gtk_.widget_destroy(dialog);
    drain_events();
    return answer;
  }

  ChooserAnswer pick_file(std::span<const std::string_view> extensions) override {
    GtkWidget* dialog = gtk_.file_chooser_dialog_new(
        "Select your Velune score database", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = as_chooser(dialog);
    GtkFileFilter* first = nullptr;
    for (std::string_view extension : extensions) {
      std::string pattern = "*." + std::string(extension);
      GtkFileFilter* filter = gtk_.file_filter_new();
      gtk_.file_filter_set_name(filter, pattern.c_str());
      gtk_.file_filter_add_pattern(filter, pattern.c_str());
      gtk_.file_chooser_add_filter(chooser, filter);
      if (!first) first = filter;
    }
    // "*.*" means every file; a GTK pattern of "*.*" would leave out names without a dot.
    GtkFileFilter* all = gtk_.file_filter_new();
    gtk_.file_filter_set_name(all, "*.*");
    gtk_.file_filter_add_pattern(all, "*");
    gtk_.file_chooser_add_filter(chooser, all);
    gtk_.file_chooser_set_filter(chooser, first ? first : all);
    ChooserAnswer answer = run(dialog, /*must_be_file=*/true);
    gtk_.widget_destroy(dialog);
    drain_events();
    return answer;
  }

 private:
  // Lets GTK take the dialog off the screen before the run goes on.
  void drain_events() {
    while (gtk_.events_pending()) gtk_.main_iteration();
  }

  ChooserAnswer run(GtkWidget* dialog, bool must_be_file) {
    for (;;) {
      gint response = gtk_.dialog_run(as_dialog(dialog));
      if (response != GTK_RESPONSE_ACCEPT) return Cancelled{};
      GSList* names = gtk_.file_chooser_get_filenames(as_chooser(dialog));
      std::vector<std::string> paths;
      for (GSList* it = names; it; it = it->next) {
        paths.emplace_back(static_cast<const char*>(it->data));
      }
      gtk_.slist_free_full(names, gtk_.free);
      if (paths.empty()) return DialogError{"the dialog returned no local path"};
      if (paths.size() > 1) return SeveralPaths{std::move(paths)};
      // The open dialog hands back a typed name even when no such file exists: keep asking.
      if (must_be_file && !is_existing_file(paths[0].c_str())) continue;
      if (!is_valid_utf8(paths[0])) return DialogError{"the chosen path is not valid UTF-8"};
      return std::move(paths[0]);
    }
  }

  const Gtk& gtk_;
};

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<Choosers> make_choosers(Console& console) {
  if (display_available()) {
    // gtk_init_check fails quietly when the display cannot be opened; gtk_init would exit.
    const Gtk* gtk = load_gtk();
    if (gtk && gtk->init_check(nullptr, nullptr)) return std::make_unique<GtkChoosers>(*gtk);
  }
  return make_console_choosers(console);
}

}  // namespace pelta::platform
