/*
 * Builds a GTK chooser from a DialogRequest, runs it in a nested main loop and turns an accepted
 * response into paths. shown_ ties show() to cancel_shown(): a dialog is listed while it runs, so
 * code called from the nested loop can hide it and make the waiting show() return nullopt.
 */
#include "webshell/linux/file_dialogs.h"

#include <gtk/gtk.h>

namespace webshell::gtk {

void NativeFileDialogs::cancel_shown() {
  // Hiding ends a dialog's own loop with no answer.
  for (GtkNativeDialog* dialog : shown_) gtk_native_dialog_hide(dialog);
}

DialogAnswer NativeFileDialogs::show(const DialogRequest& request) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  if (request.kind == DialogRequest::Kind::choose_folder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
  } else if (request.kind == DialogRequest::Kind::save_file) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
  }
  GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr,
                                                             parent_, action, accept, "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // The answer is a list of file names, so a place without a local path could not be returned.
  gtk_file_chooser_set_local_only(chooser, TRUE);

  if (request.kind == DialogRequest::Kind::open_files) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (request.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter->name.c_str());
    for (const auto& extension : request.filter->extensions) {
      // Patterns in one filter are alternatives: with "jpg" and "png", a file matching either is
      // listed.
      gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
  if (request.kind == DialogRequest::Kind::save_file) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    if (request.default_name) gtk_file_chooser_set_current_name(chooser, request.default_name->c_str());
  }

  // Runs a nested main loop until the user answers; page calls keep arriving meanwhile.
  shown_.push_back(GTK_NATIVE_DIALOG(native));
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
  // A dialog opened during this one's loop ends and pops itself first, so the last entry here is
  // this dialog.
  shown_.pop_back();
  DialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::filesystem::path> paths;
    // The list and its strings belong to the caller. Each path copies its string, so both are
    // freed below.
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.emplace_back(static_cast<const char*>(item->data));
    }
    g_slist_free_full(files, g_free);
    answer = std::move(paths);
  }
  // chooser is the same object as native, so the names must be read before this reference goes.
  g_object_unref(native);
  return answer;
}

std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    // Folds ASCII letters only, whatever the locale; digits and the bytes of non-ASCII characters
    // are copied as they are. "Mp4" gives "*.[mM][pP]4".
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower >= 'a' && lower <= 'z') {
      pattern += {'[', lower, static_cast<char>(lower - 'a' + 'A'), ']'};
    } else {
      pattern += c;
    }
  }
  return pattern;
}

}  // namespace webshell::gtk
