#include "macos_processor_host.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "process_media/events.h"
#include "process_media/values.h"
#include "system/env.h"
#include "system/errors.h"
#include "system/http_client.h"
#include "system/interrupt.h"
#include "system/logging.h"
#include "system/paths.h"
#include "system/runtime_dir.h"
#include "veilcore/app/services/face_blur_service_lite.h"
#include "veilcore/app/utils/text_parsing.h"
#include "verify_model_providers.h"

namespace veilcore {

namespace {

namespace fs = std::filesystem;

const vsys::Logger& logger() { return vsys::get_logger("macos_processor_host"); }

// The Debian bundle stands in when no bundle ships beside the processor.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

fs::path g_recorded_executable;

// Absolute, with the links that exist resolved.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  const fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

std::string openssl_error_text() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown TLS library error" : text;
}

// Loads the bundle into a fresh verifying trust store and counts its CA certificates.
int count_ca_certificates(const fs::path& bundle) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  ERR_clear_error();
  if (!store || X509_STORE_load_file(store.get(), bundle.c_str()) != 1) {
    const std::string cause = openssl_error_text();
    throw vsys::Error("Vellumo's configured TLS CA bundle could not be loaded: " + bundle.string(),
                      std::make_exception_ptr(vsys::OSError(cause)));
  }
  int count = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
    if (X509_OBJECT_get_type(object) != X509_LU_X509) continue;
    if (X509_check_ca(X509_OBJECT_get0_X509(object)) != 0) ++count;
  }
  return count;
}

// The parts of a URL that the probe checks, split the way URL splitters of the standard kind
// do: scheme before the first ':', network location after "//" up to '/', '?' or '#'.
struct UrlParts {
  std::string scheme;  // lower case; empty when the URL has none
  std::string hostname;  // lower case, brackets of IPv6 literals removed
  bool has_credentials = false;
};

UrlParts split_url(const std::string& url) {
  UrlParts parts;
  std::string rest = url;
  const auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    const bool valid = std::all_of(url.begin(), url.begin() + static_cast<long>(colon), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (valid) {
      parts.scheme = _lower(url.substr(0, colon));
      rest = url.substr(colon + 1);
    }
  }
  if (rest.rfind("//", 0) != 0) return parts;
  const std::string netloc = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  const auto at = netloc.rfind('@');
  parts.has_credentials = at != std::string::npos;
  const std::string host_port = at == std::string::npos ? netloc : netloc.substr(at + 1);
  if (!host_port.empty() && host_port[0] == '[') {
    const auto close = host_port.find(']');
    parts.hostname = host_port.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    parts.hostname = host_port.substr(0, host_port.find(':'));
  }
  parts.hostname = _lower(parts.hostname);
  return parts;
}

// The engine's own start-up (asset bootstrap, identity debug log), which sets environment
// defaults and so runs before any thread. Without assets the processor still answers; whatever
// needs them fails with this same error.
void bootstrap_engine_environment() {
  try {
    setup_face_blur_service_module();
  } catch (const std::exception& error) {
    logger().warning("%s", error.what());
  }
}

}  // namespace

void _isolate_protocol_stdout() {
  std::fflush(stdout);
  const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_fd < 0) {
    throw vsys::OSError(std::string("Could not keep standard output for the protocol: ") + std::strerror(errno) + ".");
  }
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const int error = errno;
    ::close(protocol_fd);
    throw vsys::OSError(std::string("Could not point standard output at standard error: ") + std::strerror(error) + ".");
  }
  set_protocol_stream_fd(protocol_fd);
}

void _configure_compiled_executable() {
  const fs::path executable = vsys::executable_path();
  if (!executable.empty()) g_recorded_executable = executable.parent_path() / "VellumoProcessor";
}

const fs::path& recorded_executable_path() { return g_recorded_executable; }

fs::path shipped_ca_bundle() {
  const fs::path executable = vsys::executable_path();
  const fs::path shipped = executable.parent_path() / "tls" / "ca-bundle.pem";
  return !executable.empty() && vsys::entry_exists(shipped) ? shipped : fs::path(kSystemCaBundle);
}

Json _configure_tls_trust() {
  const std::string configured(strip_whitespace(vsys::env::get("SSL_CERT_FILE").value_or("")));
  const bool from_environment = !configured.empty();
  const fs::path bundle = resolved(from_environment ? vsys::expand_user(configured) : shipped_ca_bundle());
  std::error_code ec;
  if (!fs::is_regular_file(bundle, ec)) {
    throw vsys::FileNotFoundError("Vellumo's configured TLS CA bundle is missing: " + bundle.string());
  }
  const int certificates = count_ca_certificates(bundle);
  if (certificates <= 0) {
    throw vsys::ValueError("Vellumo's configured TLS CA bundle contains no trusted CA certificates: " + bundle.string());
  }
  vsys::env::set("SSL_CERT_FILE", bundle.string());
  return Json{{"ca_bundle", bundle.string()},
              {"ca_certificates", certificates},
              {"source", from_environment ? "environment" : "bundled"}};
}

Json _probe_https(const std::string& url) {
  const UrlParts parts = split_url(url);
  if (parts.scheme != "https" || parts.hostname.empty()) {
    throw vsys::ValueError("Vellumo's TLS probe requires an HTTPS URL.");
  }
  if (parts.has_credentials) throw vsys::ValueError("Vellumo's TLS probe URL must not contain credentials.");

  // Redirects to http are followed so that they can be reported as leaving HTTPS; the client
  // trusts exactly the bundle SSL_CERT_FILE names.
  const auto response = vsys::http::head({.url = url,
                                          .headers = {{"User-Agent", "Vellumo/1.0"}},
                                          .connect_timeout = std::chrono::seconds(TLS_PROBE_TIMEOUT_SECONDS),
                                          .stall_timeout = std::chrono::seconds(TLS_PROBE_TIMEOUT_SECONDS),
                                          .redirects_may_leave_https = true});
  const long status = response.status;
  const UrlParts final_parts = split_url(response.effective_url);
  if (final_parts.scheme != "https") throw vsys::ValueError("Vellumo's TLS probe was redirected away from HTTPS.");
  if (status < 200 || status >= 400) {
    throw vsys::ValueError("Vellumo's TLS probe returned HTTP status " + std::to_string(status) + ".");
  }
  return Json{{"https_probe_host", final_parts.hostname}, {"https_probe_status", status}};
}

std::optional<OwnedWorkFolder> _configure_coreml_workspace() { return configure_coreml_work_folder(true); }

int macos_processor_host_main(int argc, char** argv, const OperationHandlers& handlers) {
  ::signal(SIGPIPE, SIG_IGN);
  vsys::install_interrupt_handlers();
  std::vector<std::string> args(argv, argv + argc);
  // Declared before the work starts so that every return removes them.
  std::optional<OwnedWorkFolder> entry_work_folder;
  std::optional<OwnedWorkFolder> job_layer_work_folder;
  try {
    vsys::env::set("ORT_DISABLE_TELEMETRY", "1");
    _isolate_protocol_stdout();
    _configure_compiled_executable();
    Json trust = _configure_tls_trust();

    const std::string mode = args.size() > 1 ? args[1] : "";
    if (mode == "--verify-tls-roots") {
      write_protocol_line(trust, /*sort_keys=*/true);
      return 0;
    }
    if (mode == "--verify-tls-url") {
      if (args.size() != 3) throw vsys::ValueError("--verify-tls-url requires one HTTPS URL.");
      trust.update(_probe_https(args[2]));
      write_protocol_line(trust, /*sort_keys=*/true);
      return 0;
    }

    // Resolved while TMPDIR still names the system's folder, so every worker shares one root.
    // The codec library writes some formats to a temporary file before decoding them; should
    // one ever reach it, the copy lands where only this user can read it, not in /tmp.
    vsys::env::set("OPENCV_TEMP_PATH", vsys::private_runtime_dir().string());
    entry_work_folder = _configure_coreml_workspace();
    if (mode == "--verify-model-providers") {
      bootstrap_engine_environment();
      return verify_model_providers_main(std::vector<std::string>(args.begin() + 2, args.end()));
    }

    job_layer_work_folder = _configure_macos_coreml_workspace();
    if (const auto root = _load_vellumo_engine(vsys::env::get("VELLUMO_ENGINE_PATH"),
                                               vsys::executable_path().parent_path())) {
      logger().debug("Engine package root: %s (engine components are built in)", root->c_str());
    }
    bootstrap_engine_environment();
    return process_media_main(args, handlers);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", vsys::describe_chain(e).c_str());
    return 1;
  }
}

}  // namespace veilcore
