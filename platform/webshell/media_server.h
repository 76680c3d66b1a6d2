// Streams admitted local files to the web view's media player over loopback HTTP. WebKitGTK's
// player takes only http(s), blob, data and file addresses (its GStreamer source has no handler
// for any other scheme), so a video never plays from the asset scheme. This server talks only to
// programs of the user who runs it (another user's connection is closed as it is taken), answers
// only addresses that carry its random token, names files as the asset scheme does and opens
// them through the same scope; every answer is read from the opened file as it is sent, by byte
// range. Its logs name neither the token nor a file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "webshell/asset_scope.h"

namespace webshell {

class MediaServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks. RuntimeError when it cannot, or when it cannot
  // tell whose connections it takes. `listening`, for tests, sees the port as soon as it is open,
  // before the server checks that.
  explicit MediaServer(const AssetScope& scope, const std::function<void(std::uint16_t port)>& listening = {});
  // Stops listening, ends every answer under way and joins the threads.
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // "http://127.0.0.1:<port>": the page's policy lets media load from it.
  const std::string& origin() const noexcept;
  // The origin, "/", the token and "/": followed by the percent-encoded absolute path that an
  // asset URL carries after "asset://localhost/", it names the same file.
  const std::string& base() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `policy` with `origin` added to its media-src directive; unchanged when it has none.
std::string with_media_origin(std::string_view policy, std::string_view origin);

}  // namespace webshell
