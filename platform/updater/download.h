// The second half of an update: the archive the check offered is downloaded into memory and
// verified against its signature, then installed over the app's folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/archive_install.h"
#include "updater/updater.h"

namespace vupdater {

// Once per received piece of the archive: its length and the length the answer announced.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> announced)>;

inline constexpr std::size_t kDownloadChunkBytes = 64 * 1024;

// GET of the update's download URL with its headers (and "Accept: application/octet-stream"
// unless they name one), its request timeout and its client hook. Returns the whole archive once
// it matches the update's signature and that signature names the update's version and file name
// (one of this platform's: it ends in the update's signed_file_suffix) and a version newer than
// the running one. At most the smaller of the announced length and
// `max_bytes` is read: an announced length above `max_bytes` is refused before the body, and a
// body that runs past its limit ends the download there. UpdaterError: `status` ("Download
// request failed with status: 403 Forbidden"), `http`, `too_large`, or a signature kind; a
// callback's own exception passes through.
std::string download(const Update& update, const ChunkCallback& on_chunk, std::size_t chunk_bytes,
                     std::uint64_t max_bytes);

// Replaces the folder that holds `executable` with the archive's tree, which must hold that
// executable too, a program for this machine, and pass `check`; the folder is unchanged when this
// fails (UpdaterError: `signature_platform` for an executable of another machine, `other`
// otherwise).
void install(std::string_view archive, const std::filesystem::path& executable, const StagedCheck& check);

}  // namespace vupdater
