// Installing an update: the folder that holds the app is replaced by the tree of a gzip-compressed
// tar archive whose entries are relative to that folder. The new tree is extracted beside the old
// one and the two are swapped by rename, so a failure at any step leaves the old folder as it was.
#pragma once

#include <filesystem>
#include <string_view>

namespace vupdater {

// Replaces the folder `bundle` with the archive's tree, which must hold the regular file
// `executable` (a path relative to the folder). Entries that would land outside the folder
// (absolute names, "..", links that lead out) fail the install. Throws vsys::Error with a
// sentence; the old folder is then unchanged. An `executable` that is no ELF program for this
// machine (its class, byte order and machine) is a signature failure: UpdaterError
// `signature_platform`.
void install_archive(std::string_view archive, const std::filesystem::path& bundle,
                     const std::filesystem::path& executable);

}  // namespace vupdater
