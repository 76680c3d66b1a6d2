#include "updater/download.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "updater/archive_install.h"
#include "updater/signature.h"

namespace vupdater {
namespace {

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

// A Content-Length of decimal digits only; anything else announces nothing.
std::optional<std::uint64_t> announced_length(const vsys::http::Response& response) {
  const auto text = response.header("Content-Length");
  if (!text || text->empty() || !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

std::string download(const Update& update, const ChunkCallback& on_chunk, std::size_t chunk_bytes) {
  vsys::http::Request request;
  request.url = update.download_url;
  request.headers = update.headers;
  if (!vsys::http::has_header(request.headers, "Accept")) request.headers.emplace_back("Accept", "application/octet-stream");
  request.timeout = update.timeout;
  std::string archive;
  try {
    if (update.client_hook) update.client_hook(request);
    std::optional<std::uint64_t> announced;
    vsys::http::BodyReceiver receiver;
    receiver.chunk_bytes = chunk_bytes;
    receiver.on_response = [&announced](const vsys::http::Response& response) {
      announced = announced_length(response);
    };
    receiver.on_chunk = [&](std::string_view chunk) {
      archive.append(chunk);
      if (on_chunk) on_chunk(chunk.size(), announced);
    };
    vsys::http::get(request, receiver);
  } catch (const vsys::http::HttpError& error) {
    if (error.status() != 0) {
      throw UpdaterError(UpdaterFailure::status, "Download request failed with status: " + status_text(error.status()),
                         std::current_exception());
    }
    throw UpdaterError(error);
  }
  verify_minisign_signature(archive, update.signature, update.public_key);
  return archive;
}

void install(std::string_view archive, const std::filesystem::path& executable) {
  try {
    install_archive(archive, executable.parent_path(), executable.filename());
  } catch (const vsys::Error& error) {
    throw UpdaterError(UpdaterFailure::other, error.what(), std::current_exception());
  }
}

}  // namespace vupdater
