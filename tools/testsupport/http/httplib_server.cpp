/*
 * Runs a cpp-httplib server on a background thread for as long as an object lives. The constructor
 * registers the routes, binds, starts the loop and returns only once that loop runs, so a test can
 * connect at once and the destructor's stop() finds a live loop to end. read_form is for use
 * inside a route's handler, where it gathers a form's parts.
 */
#include "http/httplib_server.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace testsupport {

HttplibServer::HttplibServer(const std::function<void(httplib::Server&)>& routes,
                             std::optional<LoopbackHttpServer::Tls> tls)
    : tls_(tls.has_value()) {
  if (tls) {
    server_ = std::make_unique<httplib::SSLServer>(tls->certificate_chain.c_str(), tls->private_key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("cpp-httplib could not set up the test server");
  routes(*server_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cpp-httplib could not listen on 127.0.0.1");
  // Connections made before the loop accepts wait in the listen backlog.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    ended_ = true;
  });
  // stop() does nothing to a loop that has not begun, which would then never end: wait for it.
  while (!server_->is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // No destructor runs for a constructor that throws, and destroying a joinable std::thread
  // terminates the process, so join first.
  if (!server_->is_running()) {
    thread_.join();
    throw std::runtime_error("cpp-httplib's test server did not start");
  }
}

HttplibServer::~HttplibServer() {
  server_->stop();
  thread_.join();
}

std::string HttplibServer::url(const std::string& path, const std::string& host) const {
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
}

std::vector<ReceivedPart> read_form(const httplib::ContentReader& content) {
  std::vector<ReceivedPart> parts;
  content(
      [&parts](const httplib::MultipartFormData& part) {
        // The library announces a part here before passing its data, so the other callback can
        // append to the last entry.
        parts.push_back({part.name, part.filename, part.content_type, {}});
        return true;
      },
      [&parts](const char* data, std::size_t length) {
        parts.back().data.append(data, length);
        return true;
      });
  return parts;
}

}  // namespace testsupport
