// The file dialogs on GTK 3: GtkFileChooserNative choosers, modal over the app's window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webshell/file_dialogs.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkNativeDialog GtkNativeDialog;

namespace webshell::gtk {

class NativeFileDialogs final : public FileDialogs {
 public:
  explicit NativeFileDialogs(GtkWindow* parent) : parent_(parent) {}

  // Ends the dialogs on screen as if the user cancelled, so that their callers return: the app
  // is closing. Main thread only.
  void cancel_shown();

 protected:
  DialogAnswer show(const DialogRequest& request) override;

 private:
  GtkWindow* parent_;
  std::vector<GtkNativeDialog*> shown_;  // main thread only
};

// The glob that matches `extension` in any letter case ("*.[jJ][pP][gG]" for "jpg"): GTK's
// patterns are case-sensitive on this platform, and a portal takes globs but no custom filter.
std::string any_case_pattern(std::string_view extension);

}  // namespace webshell::gtk
