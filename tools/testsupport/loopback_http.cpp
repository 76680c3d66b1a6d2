/*
 * Serves HTTP or HTTPS on a loopback port from one thread, one connection at a time, and makes the
 * certificates for it. A connection goes from the polling loop through the optional TLS handshake,
 * the request parser and the handler to the writer, then is closed. The canned server is a handler
 * on that same path; its answers and its request log are shared with the test's thread under a
 * mutex. Certificates must exist before a TLS server is constructed, because the constructor loads
 * them.
 */
#include "loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "system/process.h"

namespace testsupport {

namespace {

constexpr int kClientTimeoutMs = 5000;
constexpr size_t kMaxRequestBytes = 1 << 20;

}  // namespace

// The socket already listens on return, so clients can connect before anything accepts. `port` is
// written only on success, and the caller must close the returned descriptor.
int listen_on_loopback(int& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port; getsockname below is how the choice is learnt.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("could not listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

HttpResponse streamed_response(std::vector<std::string> pieces) {
  HttpResponse response(200);
  response.automatic_content_length = false;
  // The callable owns the pieces, so the response can outlive this call. Nothing frames the body,
  // so the client learns its end from the connection closing.
  response.stream = [pieces = std::move(pieces)](const HttpResponse::Send& send) {
    for (const auto& piece : pieces) {
      if (!send(piece)) return;
    }
  };
  return response;
}

HttpResponse endless_response(HttpResponse::Headers headers, bool chunked) {
  if (chunked) headers.emplace_back("Transfer-Encoding", "chunked");
  HttpResponse response(200, std::move(headers));
  response.automatic_content_length = false;
  response.stream = [chunked](const HttpResponse::Send& send) {
    const std::string piece(4096, 'z');
    // Chunk sizes are hexadecimal: 1000 is 4096, the length of `piece`, and must change with it.
    // The zero-size chunk that would end the body is never sent.
    const std::string sent = chunked ? "1000\r\n" + piece + "\r\n" : piece;
    while (send(sent)) {
    }
  };
  return response;
}

namespace {

std::string reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Plain or TLS byte transport over one accepted socket.
class Connection {
 public:
  // Takes over both handles: the destructor frees `ssl` and closes `fd`. A null `ssl` means plain
  // HTTP.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() {
    if (ssl_) {
      // Must come before the close: it sends close_notify over the socket, which lets the client
      // tell a finished answer from one cut short.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  long read(char* buffer, size_t size) {
    if (ssl_) {
      const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      // End of stream and errors both become -1 here, while recv gives 0 at the end, so callers
      // test for n <= 0.
      return n > 0 ? n : -1;
    }
    return ::recv(fd_, buffer, size, 0);
  }
  bool write_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // A write may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns SIGPIPE into
      // an error for plain sockets; SSL_write has no such flag and relies on serve() blocking the
      // signal.
      const long n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                          : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads up to the blank line, parses the head, then reads on until Content-Length is met. Nothing
// is returned when the client stalls or hangs up, the request line has fewer than two spaces, or a
// size limit is passed; the caller then closes without an answer.
std::optional<HttpRequest> read_request(Connection& connection) {
  std::string data;
  char buffer[4096];
  size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    const long n = connection.read(buffer, sizeof buffer);
    // The size is checked before the append, so the head can pass the limit by up to one buffer.
    if (n <= 0 || data.size() > kMaxRequestBytes) return std::nullopt;
    data.append(buffer, static_cast<size_t>(n));
  }
  HttpRequest request;
  const std::string head = data.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return std::nullopt;
  request.method = request_line.substr(0, first_space);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so this takes 6 characters from 4:
  // "/a?b=1".
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  // `line_end` is at the CRLF closing the previous line, and the next line starts two characters
  // later. It becomes npos after the last header, or is so from the start when there are none.
  while (line_end != std::string::npos && line_end < head.size()) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    // Skipping is fine for the loop's progress, as `line_end` has already moved to the next line.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto value_start = line.find_first_not_of(' ', colon + 1);
    // A repeated header overwrites the earlier one, so the last value counts.
    request.headers[name] = value_start == std::string::npos ? "" : line.substr(value_start);
  }
  // Reads do not stop at the blank line, so the start of the body may already be here; 4 is the
  // length of "\r\n\r\n".
  request.body = data.substr(header_end + 4);
  if (const auto it = request.headers.find("content-length"); it != request.headers.end()) {
    const size_t wanted = std::stoul(it->second);
    if (wanted > kMaxRequestBytes) return std::nullopt;
    while (request.body.size() < wanted) {
      const long n = connection.read(buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      request.body.append(buffer, static_cast<size_t>(n));
    }
    // The last read may bring more than was declared; the surplus is dropped.
    request.body.resize(wanted);
  }
  return request;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::optional<Tls> tls) : handler_(std::move(handler)) {
  if (tls) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, tls->certificate_chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, tls->private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (context) SSL_CTX_free(context);
      throw std::runtime_error("could not load the test server certificate");
    }
    tls_context_ = context;
  }
  listen_fd_ = listen_on_loopback(port_, 16);
  // Started last, since serve() uses the handler, the TLS context and the listening socket without
  // a lock.
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The thread uses the socket and the context until it is joined, so both are released
  // afterwards. A connection in progress is finished first, so the join can wait for a handler or
  // a slow client.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  if (tls_context_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

std::string LoopbackHttpServer::url(const std::string& path, const std::string& host) const {
  return std::string(tls_context_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
}

void LoopbackHttpServer::serve() {
  // TLS writes to a client that already hung up (close_notify included) would raise SIGPIPE;
  // blocked on this thread they fail with EPIPE instead, and the test process lives on.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  while (!stopping_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    // The 50 ms limit is what lets the loop notice `stopping_` when no client comes; a timeout or
    // a failed poll just goes round to that check.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle_connection(fd);
  }
}

void LoopbackHttpServer::handle_connection(int fd) {
  // A stalled client costs the server at most this long per wait.
  timeval limit{kClientTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = nullptr;
  if (tls_context_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
    SSL_set_fd(ssl, fd);
    // No Connection owns the handles yet, so a failed handshake has to release them by hand.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();  // e.g. the client rejected our certificate: that is the test's point
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Connection connection(fd, ssl);
  const auto request = read_request(connection);
  if (!request) return;
  ++handled_;
  HttpResponse response;
  try {
    response = handler_(*request);
  } catch (const std::exception& e) {
    // An exception leaving the thread's function would end the whole test process, so it becomes a
    // 500 with its message as the body.
    response = HttpResponse{500, {}, e.what()};
  }
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_for(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  // HEAD answers get this header too, with the length of the body they leave out.
  if (response.automatic_content_length && !response.stream) {
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  const bool with_body = request->method != "HEAD";
  // A fixed body goes out in the same write as the head; a streamed one follows once the head has
  // been sent.
  if (with_body && !response.stream) head += response.body;
  if (!connection.write_all(head) || !with_body || !response.stream) return;
  try {
    response.stream([&connection](std::string_view piece) { return connection.write_all(std::string(piece)); });
  } catch (const std::exception&) {
    // The connection just ends early, which is what a failing stream stands for.
  }
}

// The server's thread may call this handler as soon as `server_` is built, which works because the
// mutex, the answers and the log are declared, and so constructed, before it.
CannedHttpServer::CannedHttpServer(std::map<std::string, HttpResponse> answers,
                                   std::optional<LoopbackHttpServer::Tls> tls)
    : answers_(std::move(answers)),
      server_(
          [this](const HttpRequest& request) {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            // Without a '?' find gives npos and substr keeps the whole target; "/a?b=1" is looked
            // up as "/a".
            const auto found = answers_.find(request.target.substr(0, request.target.find('?')));
            // The response is copied out under the lock, so a later answer() cannot change one
            // that is being sent.
            return found == answers_.end() ? HttpResponse{404} : found->second;
          },
          std::move(tls)) {}

void CannedHttpServer::answer(const std::string& path, HttpResponse response) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(response);
}

std::vector<HttpRequest> CannedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> CannedHttpServer::targets() const {
  std::vector<std::string> targets;
  // Loops over the copy that requests() returns, so the lock is not held here and must not be
  // taken around this call.
  for (const auto& request : requests()) targets.push_back(request.target);
  return targets;
}

SilentLoopbackListener::SilentLoopbackListener() { fd_ = listen_on_loopback(port_, 16); }

SilentLoopbackListener::~SilentLoopbackListener() { ::close(fd_); }

// Makes a self-signed authority, then a server key with a signing request, then has the authority
// sign that request. Each step reads files the one before wrote, and a failing command throws,
// leaving the files made so far in `dir`.
TestPki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& dns_names) {
  std::filesystem::create_directories(dir);
  TestPki pki{dir / "ca.pem", dir / "ca.key", dir / "server.pem", dir / "server.key"};
  std::string names;
  // {"localhost", "a.test"} gives "DNS:localhost,DNS:a.test"; with no names the subjectAltName
  // line is left out of the config.
  for (const auto& name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  const auto config = dir / "openssl.cnf";
  {
    // The block closes the stream, and so flushes the file, before openssl reads it.
    std::ofstream out(config);
    out << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Vellumo Test\n"
        << "[ca_ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
        << "subjectKeyIdentifier = hash\n"
        << "[server_ext]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
        << "extendedKeyUsage = serverAuth\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
        << (names.empty() ? "" : "subjectAltName = " + names + "\n");
  }
  const auto run = [](const std::vector<std::string>& argv) {
    const auto result = vsys::run_capture(argv, std::chrono::seconds(30));
    if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
  };
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  std::vector<std::string> ca = {"openssl", "req", "-x509", "-config", config.string(), "-extensions", "ca_ext",
                                 "-subj", "/CN=Vellumo Test CA", "-days", "2", "-keyout", pki.ca_key.string(),
                                 "-out", pki.ca_certificate.string()};
  // Position 2 is just after "openssl req", so the key options land behind the subcommand.
  ca.insert(ca.begin() + 2, ec_key.begin(), ec_key.end());
  run(ca);
  const auto request = dir / "server.csr";
  std::vector<std::string> csr = {"openssl", "req", "-new", "-config", config.string(), "-subj",
                                  "/CN=" + (dns_names.empty() ? std::string("Vellumo Test Server") : dns_names[0]),
                                  "-keyout", pki.server_key.string(), "-out", request.string()};
  csr.insert(csr.begin() + 2, ec_key.begin(), ec_key.end());
  run(csr);
  // The request carries no extensions, so the server's are added at signing, from the same config
  // file.
  run({"openssl", "x509", "-req", "-in", request.string(), "-CA", pki.ca_certificate.string(), "-CAkey",
       pki.ca_key.string(), "-set_serial", "2", "-days", "2", "-extfile", config.string(), "-extensions",
       "server_ext", "-out", pki.server_certificate.string()});
  return pki;
}

}  // namespace testsupport
