/*
 * Tests the two steps that let an archive through: the minisign signature over its bytes, then the
 * signed comment that says which release and platform it is. The first part signs with fresh test
 * keys, alters one input per case and compares the kind of failure. The second needs no keys, as
 * it hands plain comments to the release check and varies the form, the version and the platform
 * in turn.
 */
#include "updater/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>

#include "minisign_signer.h"

namespace {

using testsupport::MinisignSigner;
using SignatureFault = vupdater::UpdaterFailure;

// Turns a verification into one value, nothing for an accepted signature and the kind of failure
// for a refused one, so a table can hold either. On the way it checks that an accepted signature
// returns the signed comment and that a refusal has a message and counts as a signature failure.
std::optional<SignatureFault> check(std::string_view data, std::string_view signature, std::string_view key) {
  try {
    EXPECT_EQ(vupdater::verify_minisign_signature(data, signature, key), "version:9.0.0 file:Vellumo_9.0.0.tar.gz");
    return std::nullopt;
  } catch (const vupdater::UpdaterError& error) {
    EXPECT_FALSE(std::string(error.what()).empty());
    EXPECT_TRUE(error.is_signature_failure());
    return error.failure();
  }
}

// The decoded signature file with its trusted comment replaced, encoded again.
std::string with_trusted_comment(const std::string& signature_base64, const std::string& comment) {
  // Base64 turns four characters into at most three bytes, so a buffer as long as the encoded text
  // is enough; it is cut to the decoded length afterwards.
  std::string text(signature_base64.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), signature_base64.data(),
                    signature_base64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  text.resize(length);
  // The search starts after the first line because "untrusted comment: " there contains the same
  // words. 17 is the length of "trusted comment: ", which puts the start at the comment's own
  // text.
  const auto start = text.find("trusted comment: ", text.find('\n')) + 17;
  // Replaces up to the end of the line and leaves the signature lines as they were, so the global
  // signature no longer fits the comment.
  text.replace(start, text.find('\n', start) - start, comment);
  return testsupport::base64_encoded(text);
}

TEST(MinisignSignature, ChecksWhatMinisignSignedAndRefusesEveryAlteration) {
  const MinisignSigner signer;
  const MinisignSigner other_signer;
  // The 0x8f bytes are not valid UTF-8, which shows that the archive is taken as raw bytes while
  // the signature and key files must be text.
  const std::string archive = "a release archive\n" + std::string(5000, '\x8f');
  // Differs in the last byte only and keeps the length, so the signature has to cover the data to
  // its very end.
  const std::string tampered = archive.substr(0, archive.size() - 1) + "x";
  const auto prehashed = signer.sign(archive, "9.0.0", "Vellumo_9.0.0.tar.gz");
  const auto legacy = signer.sign(archive, "9.0.0", "Vellumo_9.0.0.tar.gz", MinisignSigner::Mode::legacy);
  const auto& key = signer.public_key_base64();

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    std::string key;
    std::optional<SignatureFault> fault;
  };
  // Blanks around the Base64 are tolerated, but a missing first character or a "!" is not. With
  // the altered comment the signature over the archive still holds, and the global one has to
  // catch it. Bad Base64 is reported as such both for the whole text and for a line inside it. In
  // the last case 0xc3 opens a two-byte UTF-8 character and 0x28 cannot continue it, so the key
  // file is held to the same rule as the signature.
  const Case cases[] = {
      {"prehashed", archive, prehashed, key, std::nullopt},
      {"legacy", archive, legacy, key, std::nullopt},
      {"surrounding blanks", archive, " " + prehashed + "\n", key, std::nullopt},
      {"tampered, prehashed", tampered, prehashed, key, SignatureFault::signature_mismatch},
      {"tampered, legacy", tampered, legacy, key, SignatureFault::signature_mismatch},
      {"another key", archive, other_signer.sign(archive, "9.0.0", "Vellumo_9.0.0.tar.gz"), key,
       SignatureFault::signature_mismatch},
      {"checked with another key", archive, prehashed, other_signer.public_key_base64(),
       SignatureFault::signature_mismatch},
      {"altered trusted comment", archive, with_trusted_comment(prehashed, "timestamp:0"), key,
       SignatureFault::signature_mismatch},
      {"two lines only", archive, testsupport::base64_encoded("untrusted comment: x\nRWQ=\n"), key,
       SignatureFault::signature_mismatch},
      {"bad Base64", archive, prehashed.substr(1), key, SignatureFault::signature_base64},
      {"Base64 not of text", archive, prehashed + "!", key, SignatureFault::signature_base64},
      {"bad Base64 inside", archive,
       testsupport::base64_encoded("untrusted comment: x\n@@@@\ntrusted comment: y\n@@@@\n"), key,
       SignatureFault::signature_base64},
      {"not UTF-8", archive, testsupport::base64_encoded("untrusted comment: \xff\xfe\n"), key,
       SignatureFault::signature_utf8},
      {"key not UTF-8", archive, prehashed, testsupport::base64_encoded("\xc3\x28"), SignatureFault::signature_utf8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.data, c.signature, c.key), c.fault) << c.name;
  }
}

// The offered release is 9.0.0 in "Vellumo_9.0.0_x86_64.tar.gz" and the app runs 2.1.11.
TEST(ReleaseComment, OnlyTheExactFormNamingTheOfferedNewerReleasePasses) {
  // Each refused row departs from the accepted first one in form, version or file name. Extra
  // blanks, tabs, a further field or swapped fields are refused even when the version and file
  // named are the right ones.
  const struct {
    const char* comment;
    bool accepted;
  } cases[] = {
      {"version:9.0.0 file:Vellumo_9.0.0_x86_64.tar.gz", true},
      {"version:2.1.5 file:Vellumo_9.0.0_x86_64.tar.gz", false},    // an old build offered as a new one
      {"version:9.0.1 file:Vellumo_9.0.0_x86_64.tar.gz", false},    // another version
      {"version:9.0.0 file:Vellumo_2.1.5_x86_64.tar.gz", false},    // another file
      {"version:v9.0.0 file:Vellumo_9.0.0_x86_64.tar.gz", false},   // not a semantic version
      {"version:9.0 file:Vellumo_9.0.0_x86_64.tar.gz", false},
      {"version:9.0.0  file:Vellumo_9.0.0_x86_64.tar.gz", false},   // two blanks
      {"version:9.0.0\tfile:Vellumo_9.0.0_x86_64.tar.gz", false},
      {"version:9.0.0 file:Vellumo_9.0.0_x86_64.tar.gz hashed", false},  // another field
      {"version:9.0.0 file:Vellumo_9.0.0_x86_64.tar.gz\t", false},
      {"file:Vellumo_9.0.0_x86_64.tar.gz version:9.0.0", false},
      {"version:9.0.0 file:", false},
      {"version:9.0.0", false},
      {"timestamp:1750000000\tfile:Vellumo_9.0.0_x86_64.tar.gz\thashed", false},  // minisign's own comment
      {"", false},
  };
  // Whether the comment passes; a refusal is always the release's signature fault.
  const auto accepts = [](const std::string& comment, std::string_view version, std::string_view file,
                          std::string_view running, std::string_view suffix) {
    try {
      // Returns nothing, so coming back at all is the pass. An exception of another type is not
      // caught here and fails the test.
      vupdater::check_release_comment(comment, version, file, running, suffix);
      return true;
    } catch (const vupdater::UpdaterError& error) {
      EXPECT_EQ(error.failure(), SignatureFault::signature_release) << comment;
      return false;
    }
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepts(c.comment, "9.0.0", "Vellumo_9.0.0_x86_64.tar.gz", "2.1.11", "_x86_64.tar.gz"), c.accepted)
        << c.comment;
  }
  // The signed version must also be newer than the running one, whatever the document said.
  const struct {
    // The signed and the offered version agree in these rows, so the running one decides.
    // "2.1.11+build.7" has the same precedence as "2.1.11" and is not newer, while a running
    // "2.1.11-rc.1" is older than its release.
    const char* version;
    const char* running;
    bool accepted;
  } versions[] = {
      {"2.1.11", "2.1.11", false},
      {"2.1.10", "2.1.11", false},
      {"2.1.11-rc.1", "2.1.11", false},
      {"2.1.11+build.7", "2.1.11", false},
      {"2.1.12", "2.1.11", true},
      {"2.1.11", "2.1.11-rc.1", true},
  };
  for (const auto& v : versions) {
    // The file name carries the expected suffix, which keeps the platform rule out of these cases.
    const std::string comment = std::string("version:") + v.version + " file:a_x86_64.tar.gz";
    EXPECT_EQ(accepts(comment, v.version, "a_x86_64.tar.gz", v.running, "_x86_64.tar.gz"), v.accepted)
        << v.version << " over " << v.running;
  }
  // Both architectures' archives are signed with the one key: the signed name says which it is.
  const struct {
    // Offered and signed names are equal here, so the suffix alone decides. It must stand at the
    // end: a name with ".sig" after it is refused. An empty suffix would match the end of any
    // name, so it has to be refused as such.
    const char* file;  // offered and signed
    const char* suffix;
    bool accepted;
  } platforms[] = {
      {"Vellumo_9.0.0_x86_64.tar.gz", "_x86_64.tar.gz", true},
      {"Vellumo_9.0.0_aarch64.tar.gz", "_x86_64.tar.gz", false},
      {"Vellumo_9.0.0_x86_64.tar.gz", "_aarch64.tar.gz", false},
      {"Vellumo_9.0.0.tar.gz", "_x86_64.tar.gz", false},
      {"Vellumo_9.0.0_x86_64.tar.gz.sig", "_x86_64.tar.gz", false},
      {"Vellumo_9.0.0_x86_64.tar.gz", "", false},
  };
  for (const auto& p : platforms) {
    EXPECT_EQ(accepts(std::string("version:9.0.0 file:") + p.file, "9.0.0", p.file, "2.1.11", p.suffix), p.accepted)
        << p.file << " for " << p.suffix;
  }
}

}  // namespace
