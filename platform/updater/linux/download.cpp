/*
 * Fetches an update's archive into one in-memory string, checks it and passes accepted bytes on to
 * be installed. The download callbacks share that string and the announced length, and HTTP
 * failures become UpdaterError on the way out. Signature and release checks run on the complete
 * archive; install does not repeat them, so its caller must pass bytes that download has returned.
 */
#include "updater/download.h"

#include <algorithm>
#include <cstdint>

#include "updater/archive_install.h"
#include "updater/signature.h"

namespace vupdater {
namespace {

// Null for a code not listed, which status_text then prints bare: 403 gives "403 Forbidden", 418
// gives "418".
const char* reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

std::string status_text(long status) {
  const char* reason = reason_phrase(status);
  return reason ? std::to_string(status) + " " + reason : std::to_string(status);
}

[[noreturn]] void too_large(std::uint64_t limit) {
  throw UpdaterError(UpdaterFailure::too_large,
                     "The update archive is longer than the " + std::to_string(limit) + " bytes it may have.");
}

}  // namespace

std::string download(const Update& update, const ChunkCallback& on_chunk, std::size_t chunk_bytes,
                     std::uint64_t max_bytes) {
  vsys::http::Request request;
  request.url = update.download_url;
  request.headers = update.headers;
  if (!vsys::http::has_header(request.headers, "Accept")) request.headers.emplace_back("Accept", "application/octet-stream");
  request.timeout = update.timeout;
  std::string archive;
  try {
    if (update.client_hook) update.client_hook(request);
    // Set after the hook has run, so a hook can't raise the limit. The min keeps the cast from
    // wrapping where size_t is narrower than 64 bits.
    request.max_body_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX));
    std::optional<std::uint64_t> announced;
    vsys::http::BodyReceiver receiver;
    receiver.chunk_bytes = chunk_bytes;
    receiver.on_response = [&](const vsys::http::Response& response) { announced = response.content_length(); };
    receiver.on_chunk = [&](std::string_view chunk) {
      // Also a chunked body stops at the length its answer announced.
      if (announced && chunk.size() > *announced - archive.size()) too_large(*announced);
      // Appending only what passed the test above keeps archive.size() within the announced
      // length, so its subtraction can't wrap. With 100 bytes announced and 90 held, a piece of 10
      // is taken and one of 11 throws.
      archive.append(chunk);
      if (on_chunk) on_chunk(chunk.size(), announced);
    };
    vsys::http::get(request, receiver);
  } catch (const vsys::http::HttpError& error) {
    if (error.too_large()) too_large(max_bytes);
    if (error.status() != 0) {
      throw UpdaterError(UpdaterFailure::status, "Download request failed with status: " + status_text(error.status()),
                         std::current_exception());
    }
    throw UpdaterError(error);
  }
  const auto comment = verify_minisign_signature(archive, update.signature, update.public_key);
  check_release_comment(comment, update.version, update.file_name, update.current_version, update.signed_file_suffix);
  return archive;
}

void install(std::string_view archive, const std::filesystem::path& executable, const StagedCheck& check) {
  // The UpdaterError handler comes first so that a kind such as signature_platform survives; other
  // vsys::Error failures become `other`, with the original kept as the cause.
  try {
    install_archive(archive, executable.parent_path(), executable.filename(), check);
  } catch (const UpdaterError&) {
    throw;
  } catch (const vsys::Error& error) {
    throw UpdaterError(UpdaterFailure::other, error.what(), std::current_exception());
  }
}

}  // namespace vupdater
