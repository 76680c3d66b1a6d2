#include "opener/output_opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "system/env.h"
#include "system/logging.h"
#include "system/errors.h"

namespace opener {
namespace {

const vsys::Logger& logger() { return vsys::get_logger("opener"); }

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr int kBusQueryMilliseconds = 2000;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// The session bus's address as the environment gives it: the variable, else the user bus in
// the runtime folder. Never an autolaunched bus.
std::optional<std::string> session_bus_address() {
  if (auto address = vsys::env::get_non_empty("DBUS_SESSION_BUS_ADDRESS")) return address;
  const auto runtime = vsys::env::get_non_empty("XDG_RUNTIME_DIR");
  if (!runtime) return std::nullopt;
  const std::string socket = *runtime + "/bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// A connection of our own, not GIO's shared one: the bus may differ from one call to the next.
Connection connect_session_bus() {
  const auto address = session_bus_address();
  if (!address) return nullptr;
  GError* raw = nullptr;
  Connection connection(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  Error error(raw);
  if (!connection) logger().info("No session bus at %s: %s", address->c_str(), error ? error->message : "unknown");
  return connection;
}

GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply_type) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                kBusQueryMilliseconds, nullptr, &raw);
  Error error(raw);
  if (reply == nullptr) logger().info("The session bus did not answer %s: %s", method, error->message);
  return reply;
}

// Whether a file manager owns the name now or the bus can start one for it.
bool has_file_manager(GDBusConnection* bus) {
  bool found = false;
  if (GVariant* owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kFileManager), "(b)")) {
    g_variant_get(owned, "(b)", &found);
    g_variant_unref(owned);
  }
  if (found) return true;
  if (GVariant* names = ask_bus(bus, "ListActivatableNames", nullptr, "(as)")) {
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar* name = nullptr;
    while (!found && g_variant_iter_loop(iter, "&s", &name)) found = g_strcmp0(name, kFileManager) == 0;
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  return found;
}

// Asks the file manager to show the file and waits for its answer; false when there is no bus,
// no file manager on it, or the file manager refused or did not answer.
bool show_in_file_manager(const std::string& uri) {
  Connection bus = connect_session_bus();
  if (!bus || !has_file_manager(bus.get())) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  GError* raw = nullptr;
  // The bus's own limit: long enough for the bus to start a file manager it can activate.
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), kFileManager, kFileManagerPath, kFileManager, "ShowItems",
                                                g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                -1, nullptr, &raw);
  Error error(raw);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (reply == nullptr) {
    logger().warning("The file manager did not show %s: %s", uri.c_str(), error->message);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

std::string file_uri(const std::filesystem::path& path) {
  GError* raw = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &raw);
  Error error(raw);
  if (uri == nullptr) throw vsys::OSError(error->message);
  std::string text(uri);
  g_free(uri);
  return text;
}

// Hands `uri` to the desktop's default application for it. The launcher answers once the
// application was started (or asked over the bus), so a type nothing handles is an error here.
void open_with_default_application(const std::string& uri) {
  GError* raw = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
  Error error(raw);
  if (!launched) {
    logger().warning("The desktop did not open %s: %s", uri.c_str(), error ? error->message : "no reason given");
    throw vsys::OSError(error ? error->message : "The desktop gave no reason.");
  }
}

class DesktopOpener final : public OutputOpener {
 public:
  void open(const std::string& target) override {
    open_with_default_application(!target.empty() && target.front() == '/' ? file_uri(target) : target);
  }

  void reveal(const std::filesystem::path& file) override {
    if (!show_in_file_manager(file_uri(file))) open_with_default_application(file_uri(file.parent_path()));
  }
};

}  // namespace

std::shared_ptr<OutputOpener> desktop_opener() {
  static const auto opener = std::make_shared<DesktopOpener>();
  return opener;
}

}  // namespace opener
