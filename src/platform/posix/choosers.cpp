#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/platform.hpp"
#include "utf8.hpp"

namespace pelta::platform {
namespace {

// Lets GTK take the dialog off the screen before the run goes on.
void drain_events() {
  while (gtk_events_pending()) gtk_main_iteration();
}

bool is_existing_file(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

class GtkChoosers final : public Choosers {
 public:
  ChooserAnswer pick_folder() override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "Select your Pelta folder", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    ChooserAnswer answer = run(dialog, /*must_be_file=*/false);
    gtk_widget_destroy(dialog);
    drain_events();
    return answer;
  }

  ChooserAnswer pick_file(std::span<const std::string_view> extensions) override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "Select your Velune score database", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    GtkFileFilter* first = nullptr;
    for (std::string_view extension : extensions) {
      std::string pattern = "*." + std::string(extension);
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, pattern.c_str());
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
      if (!first) first = filter;
    }
    // "*.*" means every file; a GTK pattern of "*.*" would leave out names without a dot.
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "*.*");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);
    gtk_file_chooser_set_filter(chooser, first ? first : all);
    ChooserAnswer answer = run(dialog, /*must_be_file=*/true);
    gtk_widget_destroy(dialog);
    drain_events();
    return answer;
  }

 private:
  static ChooserAnswer run(GtkWidget* dialog, bool must_be_file) {
    for (;;) {
      gint response = gtk_dialog_run(GTK_DIALOG(dialog));
      if (response != GTK_RESPONSE_ACCEPT) return Cancelled{};
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      std::vector<std::string> paths;
      for (GSList* it = names; it; it = it->next) {
        paths.emplace_back(static_cast<const char*>(it->data));
      }
      g_slist_free_full(names, g_free);
      if (paths.empty()) return DialogError{"the dialog returned no local path"};
      if (paths.size() > 1) return SeveralPaths{std::move(paths)};
      // The open dialog hands back a typed name even when no such file exists: keep asking.
      if (must_be_file && !is_existing_file(paths[0].c_str())) continue;
      if (!is_valid_utf8(paths[0])) return DialogError{"the chosen path is not valid UTF-8"};
      return std::move(paths[0]);
    }
  }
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
  // gtk_init_check fails quietly when the display cannot be opened; gtk_init would exit.
  if (display_available() && gtk_init_check(nullptr, nullptr))
    return std::make_unique<GtkChoosers>();
  return make_console_choosers(console);
}

}  // namespace pelta::platform
