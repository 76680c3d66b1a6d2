// The file dialogs on GTK 3: GtkFileChooserNative choosers, modal over the app's window.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "webshell/file_dialogs.h"

typedef struct _GtkWindow GtkWindow;

namespace webshell::gtk {

std::shared_ptr<FileDialogs> native_file_dialogs(GtkWindow* parent);

// The glob that matches `extension` in any letter case ("*.[jJ][pP][gG]" for "jpg"): GTK's
// patterns are case-sensitive on this platform, and a portal takes globs but no custom filter.
std::string any_case_pattern(std::string_view extension);

}  // namespace webshell::gtk
