/*
 * Drives the `minisign` program to make one key pair per object and sign bytes with it on request.
 * The constructor leaves both keys in the object's temporary folder, where the signing calls find
 * the secret one. Data and signature pass through files in that folder, and the results are the
 * Base64 of whole minisign text files.
 */
#include "minisign_signer.h"

#include <sodium.h>

#include <chrono>
#include <stdexcept>

#include "system/process.h"

namespace testsupport {
namespace {

void run_minisign(const std::vector<std::string>& argv) {
  const auto result = vsys::run_capture(argv, std::chrono::seconds(30));
  if (result.exit_code != 0) throw std::runtime_error("minisign failed: " + result.err + result.out);
}

}  // namespace

std::string base64_encoded(std::string_view bytes) {
  // The computed length includes a NUL: 3 bytes need 4 characters, so 5 are reserved and the last
  // is cut off below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

MinisignSigner::MinisignSigner() {
  // -W makes the key without a password, so no prompt waits for input.
  run_minisign({"minisign", "-G", "-W", "-p", (folder_ / "key.pub").string(), "-s", (folder_ / "key.sec").string()});
  public_key_base64_ = base64_encoded(read_file(folder_ / "key.pub"));
}

std::string MinisignSigner::sign(std::string_view data, std::string_view version, std::string_view file_name,
                                 Mode mode) const {
  return sign_with_comment(data, "version:" + std::string(version) + " file:" + std::string(file_name), mode);
}

std::string MinisignSigner::sign_with_comment(std::string_view data, std::string_view comment, Mode mode) const {
  // The file names are fixed, so each call replaces the last data and signature; calls on one
  // signer must not overlap, although they are const.
  const auto file = folder_.write("data", data);
  std::vector<std::string> argv{"minisign", "-S", "-s", (folder_ / "key.sec").string(), "-m", file.string(),
                                "-t", std::string(comment)};
  // Without -l minisign signs a hash of the data; with it, the data itself.
  if (mode == Mode::legacy) argv.push_back("-l");
  run_minisign(argv);
  return base64_encoded(read_file(folder_ / "data.minisig"));
}

}  // namespace testsupport
