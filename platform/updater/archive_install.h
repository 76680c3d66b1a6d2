// Installing an update: the folder that holds the app is replaced by the tree of a gzip-compressed
// tar archive whose entries are relative to that folder. The new tree is extracted beside the old
// one and the two are swapped by rename, so a failure at any step leaves the old folder as it was.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace vupdater {

// Looks at the staged tree before it takes the installed folder's place; throws vsys::Error
// with a sentence to refuse it.
using StagedCheck = std::function<void(const std::filesystem::path& staged)>;

// Replaces the folder `bundle` with the archive's tree, which must hold the regular file
// `executable` (a path relative to the folder) and pass `check`. Entries that would land outside
// the folder (absolute names, "..", links that lead out) fail the install. Throws vsys::Error
// with a sentence; the old folder is then unchanged. An `executable` that is no ELF program for
// this machine (its class, byte order and machine) is a signature failure: UpdaterError
// `signature_platform`.
void install_archive(std::string_view archive, const std::filesystem::path& bundle,
                     const std::filesystem::path& executable, const StagedCheck& check);

// Whether the app may replace its installed folder itself: only when the folder is the user's this
// process runs as, the process may write both it and the folder it lies in, and no package
// installed it (the folder holds no `package_marker`, a path inside it that only the package
// ships). Otherwise the system's package manager updates it.
bool replaceable_by_app(const std::filesystem::path& folder, const std::filesystem::path& package_marker);

}  // namespace vupdater
