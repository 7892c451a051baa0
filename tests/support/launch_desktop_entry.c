// launch_desktop_entry FILE [ACTION]: starts a desktop entry, or one of its actions, the way a
// GLib desktop does (GNOME's shell and file manager): the Exec line parsed and its field codes
// expanded (%k: the entry's own path), and with Terminal=true the command handed to the first
// terminal program found on PATH. Returns once the command is started; 2 when FILE is not a
// valid desktop entry or has no such action, 1 when the start fails.
#include <gio/gdesktopappinfo.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: launch_desktop_entry FILE [ACTION]\n");
    return 2;
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(argv[1]);
  if (!info) {
    fprintf(stderr, "launch_desktop_entry: %s is not a valid desktop entry\n", argv[1]);
    return 2;
  }
  int status = 0;
  if (argc == 3) {
    const gchar* const* actions = g_desktop_app_info_list_actions(info);
    gboolean listed = FALSE;
    for (; *actions; ++actions) listed = listed || g_strcmp0(*actions, argv[2]) == 0;
    if (!listed) {
      fprintf(stderr, "launch_desktop_entry: %s has no action %s\n", argv[1], argv[2]);
      status = 2;
    } else {
      g_desktop_app_info_launch_action(info, argv[2], NULL);
    }
  } else {
    GError* error = NULL;
    if (!g_app_info_launch(G_APP_INFO(info), NULL, NULL, &error)) {
      fprintf(stderr, "launch_desktop_entry: %s\n", error->message);
      g_error_free(error);
      status = 1;
    }
  }
  g_object_unref(info);
  return status;
}
