/*
 * Makes input for update tests as byte strings: gzip-compressed tar archives written through
 * libarchive, and fake executables that start with a genuine ELF header. Entry names and link
 * targets are passed on unchecked, so a test can describe archives an installer must refuse. The
 * executable for the other machine is the local one with only its machine field altered.
 */
#include "tar_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <elf.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {

std::string gzip_tar(const std::vector<TarEntry>& entries) {
  // The output buffer is a fixed 1 MiB, so the compressed archive has to fit in it; `used`
  // receives the number of bytes written.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  if (archive_write_open_memory(writer, out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("the test archive could not be opened");
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, so it must be set before the header is written;
        // libarchive takes no more data than it declares.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case TarEntry::Kind::hardlink:
        // A hard link has no file type of its own in libarchive: it is a regular entry with a link
        // target and no data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    archive_write_header(writer, entry);
    // For links `content` is the target, already in the header, so only files have a body.
    if (e.kind == TarEntry::Kind::file) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes gzip, so `used` is final only after this and
  // the trim must follow.
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

std::string executable_for_this_machine(const std::string& rest) {
  std::ifstream own("/proc/self/exe", std::ios::binary);
  // Only the header is copied, 64 bytes, so the result identifies its machine but is not a program
  // that can run.
  std::string header(sizeof(Elf64_Ehdr), '\0');
  if (!own.read(header.data(), static_cast<std::streamsize>(header.size()))) {
    throw std::runtime_error("the test's own executable could not be read");
  }
  return header + rest;
}

std::string executable_for_another_machine(const std::string& rest) {
  std::string bytes = executable_for_this_machine(rest);
  // e_machine, little-endian on both machines.
  const std::uint16_t other = bytes[18] == static_cast<char>(EM_X86_64) ? EM_AARCH64 : EM_X86_64;
  // The field fills bytes 18 and 19, low byte first. On x86_64 (62) it becomes 183 for aarch64, so
  // the bytes are 0xb7 and 0x00.
  bytes[18] = static_cast<char>(other & 0xff);
  bytes[19] = static_cast<char>(other >> 8);
  return bytes;
}

}  // namespace testsupport
