/*
 * Decides whether a downloaded archive may be taken as the offered release.
 * verify_minisign_signature decodes the key and the signature file, checks the archive's
 * signature, then the second one that covers the trusted comment, and returns that comment.
 * check_release_comment holds the comment against the offered version, file name, platform and
 * running version. The order matters: the comment proves nothing until the first function has
 * returned it. Failures are UpdaterErrors whose kind separates encoding faults, mismatches and
 * wrong releases.
 */
#include "updater/signature.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "system/utf8.h"
#include "updater/semver.h"

namespace vupdater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kAlgorithmBytes = 2;

[[noreturn]] void fail(UpdaterFailure fault, const std::string& message) { throw UpdaterError(fault, message); }

[[noreturn]] void mismatch(const std::string& message) { fail(UpdaterFailure::signature_mismatch, message); }

std::optional<std::string> base64_decoded(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // With an end pointer supplied, sodium reports success even if it stopped at a foreign
  // character, hence the comparison of `end` with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The decoded file as its lines, without line ends.
std::vector<std::string_view> file_lines(std::string_view base64, const std::string& what, std::string& storage) {
  auto decoded = base64_decoded(vsys::trim_whitespace(base64));
  if (!decoded) fail(UpdaterFailure::signature_base64, "The " + what + " is not valid Base64.");
  if (!vsys::is_valid_utf8(*decoded)) fail(UpdaterFailure::signature_utf8, "The " + what + " is not UTF-8 text.");
  // The returned lines are views into `storage`, so the caller must keep it alive and unchanged
  // while it uses them.
  storage = std::move(*decoded);
  std::vector<std::string_view> lines;
  std::string_view rest = storage;
  // Blank lines in the middle are kept, so line positions hold, and a final line end adds no extra
  // line: "a\r\nb\n" gives "a" and "b".
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return lines;
}

// An encoded line of exactly `bytes` bytes.
std::string encoded_line(std::string_view line, std::size_t bytes, const std::string& what) {
  auto decoded = base64_decoded(line);
  if (!decoded) fail(UpdaterFailure::signature_base64, "The " + what + " is not valid Base64.");
  if (decoded->size() != bytes) mismatch("The " + what + " has the wrong length.");
  return std::move(*decoded);
}

// No lengths are passed for signature and key: libsodium reads crypto_sign_BYTES and
// crypto_sign_PUBLICKEYBYTES (64 and 32) from them, which the exact sizes demanded by encoded_line
// provide.
bool verifies(std::string_view signature, std::string_view message, std::string_view key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

}  // namespace

std::string verify_minisign_signature(std::string_view data, std::string_view signature_base64,
                                      std::string_view public_key_base64) {
  // sodium_init gives 1 when already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) mismatch("The signature library could not start.");

  std::string key_file;
  const auto key_lines = file_lines(public_key_base64, "update public key", key_file);
  if (key_lines.size() < 2 || !key_lines[0].starts_with(kUntrustedPrefix)) {
    mismatch("The update public key is not a minisign public key.");
  }
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The views below point into this
  // string.
  const std::string key =
      encoded_line(key_lines[1], kAlgorithmBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES, "update public key");
  if (!key.starts_with("Ed")) mismatch("The update public key is not an Ed25519 key.");
  const std::string_view key_id = std::string_view(key).substr(kAlgorithmBytes, kKeyIdBytes);
  const std::string_view key_bytes = std::string_view(key).substr(kAlgorithmBytes + kKeyIdBytes);

  std::string signature_file;
  const auto lines = file_lines(signature_base64, "update signature", signature_file);
  // Four lines are used: untrusted comment, file signature, trusted comment, global signature. The
  // first is only checked for its prefix, as neither signature covers its text.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    mismatch("The update signature is not a minisign signature.");
  }
  const std::string signature =
      encoded_line(lines[1], kAlgorithmBytes + kKeyIdBytes + crypto_sign_BYTES, "update signature");
  const std::string_view algorithm = std::string_view(signature).substr(0, kAlgorithmBytes);
  const std::string_view signature_key_id = std::string_view(signature).substr(kAlgorithmBytes, kKeyIdBytes);
  const std::string_view file_signature = std::string_view(signature).substr(kAlgorithmBytes + kKeyIdBytes);
  // The key id only tells which key was meant and allows a clearer message; the proof is the
  // verification below.
  if (signature_key_id != key_id) mismatch("The update was signed with another key.");

  bool file_verified = false;
  // "ED" signs the 64-byte BLAKE2b digest of the archive, "Ed" the archive itself, so each needs
  // its own message here.
  if (algorithm == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    file_verified = verifies(file_signature,
                             std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), key_bytes);
  } else if (algorithm == "Ed") {
    file_verified = verifies(file_signature, data, key_bytes);
  } else {
    mismatch("The update signature uses an unknown algorithm.");
  }
  if (!file_verified) mismatch("The update does not match its signature.");

  // The trusted comment is bound to the file signature by the global signature.
  const std::string global = encoded_line(lines[3], crypto_sign_BYTES, "update signature's global signature");
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. A comment taken from another archive's signature therefore fails here.
  std::string signed_comment(file_signature);
  signed_comment.append(comment);
  if (!verifies(global, signed_comment, key_bytes)) mismatch("The update signature's trusted comment was altered.");
  // Copied because the view points into the local signature_file.
  return std::string(comment);
}

void check_release_comment(std::string_view comment, std::string_view version, std::string_view file_name,
                           std::string_view running, std::string_view platform_suffix) {
  constexpr std::string_view kVersion = "version:";
  constexpr std::string_view kFile = " file:";
  const auto refuse = [](const std::string& why) { fail(UpdaterFailure::signature_release, why); };
  // From "version:1.5.0 file:app.tar.gz" this leads to 1.5.0 and app.tar.gz. The npos test must
  // come before the substr at `split`, which would throw std::out_of_range.
  const auto split = comment.find(' ');
  if (!comment.starts_with(kVersion) || split == std::string_view::npos ||
      comment.substr(split, kFile.size()) != kFile) {
    refuse("The update signature does not say which release it signs.");
  }
  const std::string_view signed_version = comment.substr(kVersion.size(), split - kVersion.size());
  const std::string_view signed_file = comment.substr(split + kFile.size());
  const auto parsed = parse_semver(signed_version);
  // One field each: a blank or a control character would start another.
  const bool plain_name = !signed_file.empty() && std::none_of(signed_file.begin(), signed_file.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });
  // refuse always throws, so the code after this may dereference `parsed`.
  if (!parsed || !plain_name) refuse("The update signature does not say which release it signs.");
  // Compared as text, so build data counts here: 1.5.0+1 is not 1.5.0.
  if (signed_version != version) refuse("The update signature is for another version.");
  if (signed_file != file_name) refuse("The update signature is for another file.");
  // Both architectures' archives are signed alike; only the name tells them apart.
  if (platform_suffix.empty() || !signed_file.ends_with(platform_suffix)) {
    refuse("The update signature is for another platform.");
  }
  const auto current = parse_semver(running);
  // An equal version is refused too, so a validly signed older or identical release doesn't pass
  // as an update.
  if (!current || compare_precedence(*parsed, *current) <= 0) {
    refuse("The update signature is for a version no newer than this one.");
  }
}

}  // namespace vupdater
