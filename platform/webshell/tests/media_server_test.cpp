// The media server against clients that speak raw HTTP over loopback: the player's requests, and
// every request of a local program or a foreign page that should get nothing.
#include "webshell/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"
#include "webshell/web_shell.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class Client {
 public:
  explicit Client(const std::string& origin) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1))));
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Client() { ::close(fd_); }

  void send(std::string_view bytes) { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

  // Reads up to `limit` bytes (everything the server sends before it closes, by default).
  std::string receive(std::size_t limit = SIZE_MAX) {
    std::string text;
    char buffer[65536];
    while (text.size() < limit) {
      const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, limit - text.size()), 0);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

  Answer answer() {
    const std::string text = receive();
    Answer answer;
    const auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) return answer;
    answer.status = std::stoi(text.substr(9, 3));
    std::size_t at = text.find("\r\n") + 2;
    while (at < head_end) {
      const auto end = text.find("\r\n", at);
      const auto line = text.substr(at, end - at);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      answer.headers[name] = line.substr(colon + 2);
      at = end + 2;
    }
    answer.body = text.substr(head_end + 4);
    return answer;
  }

 private:
  int fd_;
};

std::string encoded(const fs::path& path) {
  std::string text;
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      text.push_back(static_cast<char>(c));
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      text += escape;
    }
  }
  return text;
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clip = tree.write("clips/clip.mp4", "0123456789abcdefghij");
    secret = tree.write("secret.mp4", "private");
    fs::create_symlink(secret, tree / "clips/link-out.mp4");
    tree.mkdir("clips/folder.mp4");
    scope.allow_directory(tree / "clips");
    server = std::make_unique<webshell::MediaServer>(scope);
    host = server->origin().substr(std::string("http://").size());
  }

  // The path part of the address of `file`, as the page asks for it.
  std::string target(const fs::path& file) const {
    return server->base().substr(server->origin().size()) + encoded(file);
  }

  Answer request(const std::string& head) {
    Client client(server->origin());
    client.send(head);
    return client.answer();
  }

  Answer get(const std::string& path, const std::string& extra = "") {
    return request("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n");
  }

  testsupport::TempDir tree;
  fs::path clip;
  fs::path secret;
  webshell::AssetScope scope;
  std::unique_ptr<webshell::MediaServer> server;
  std::string host;
};

TEST_F(MediaServerTest, TheAddressesNameFilesAsAssetUrlsDoOnLoopback) {
  EXPECT_TRUE(server->origin().starts_with("http://127.0.0.1:"));
  const std::string token = server->base().substr(server->origin().size() + 1);
  EXPECT_EQ(token.size(), 65u);  // 64 hexadecimal digits and "/"
  EXPECT_NE(webshell::MediaServer(scope).base(), server->base()) << "every server has its own token";
  // The page appends what an asset URL carries after its origin, query included.
  const auto answer = get(target(clip) + "?vellumoPreview=job-1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "0123456789abcdefghij");
}

TEST_F(MediaServerTest, AnAdmittedFileIsAnsweredWholeOrByTheRangeAsked) {
  struct Case {
    std::string range;  // "" for none
    int status;
    std::string content_range;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", 200, "", "0123456789abcdefghij"},
      {"bytes=2-5", 206, "bytes 2-5/20", "2345"},
      {"bytes=15-", 206, "bytes 15-19/20", "fghij"},
      {"bytes=-3", 206, "bytes 17-19/20", "hij"},
      {"bytes=18-400", 206, "bytes 18-19/20", "ij"},
      {"bytes=20-", 416, "bytes */20", ""},
      {"bytes=9-3", 200, "", "0123456789abcdefghij"},
      {"bytes=0-1,4-5", 200, "", "0123456789abcdefghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto answer = get(target(clip), c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.headers["content-range"], c.content_range);
    EXPECT_EQ(answer.headers["content-length"], std::to_string(c.body.size()));
    if (c.status != 416) {
      EXPECT_EQ(answer.headers["content-type"], "video/mp4");
      EXPECT_EQ(answer.headers["accept-ranges"], "bytes");
    }
  }
  auto head = request("HEAD " + target(clip) + " HTTP/1.1\r\nHost: " + host + "\r\nRange: bytes=0-3\r\n\r\n");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers["content-length"], "4");
  EXPECT_EQ(head.body, "");
}

TEST_F(MediaServerTest, OnlyTheAppsOwnRequestsForAdmittedFilesGetAnything) {
  const std::string token_part = server->base().substr(server->origin().size());
  std::string wrong_token = token_part;
  wrong_token[1] = wrong_token[1] == 'a' ? 'b' : 'a';
  const std::string good = "GET " + target(clip) + " HTTP/1.1\r\n";
  struct Case {
    const char* attack;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "GET /" + encoded(clip) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 403},
      {"another token", "GET " + wrong_token + encoded(clip) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 403},
      {"the token alone", "GET " + token_part + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 403},
      {"a page elsewhere renamed to this address", good + "Host: evil.example:" + host.substr(10) + "\r\n\r\n", 403},
      {"no host", good + "\r\n", 403},
      {"two hosts", good + "Host: " + host + "\r\nHost: " + host + "\r\n\r\n", 400},
      {"a foreign page's origin", good + "Host: " + host + "\r\nOrigin: https://evil.example\r\n\r\n", 403},
      {"a file beside the admitted folder", "GET " + target(secret) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 403},
      {"dot-dot out of the folder",
       "GET " + token_part + encoded(tree / "clips/../secret.mp4") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 403},
      {"a link leading out", "GET " + target(tree / "clips/link-out.mp4") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 403},
      {"a folder", "GET " + target(tree / "clips/folder.mp4") + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 403},
      {"a bad encoding", "GET " + token_part + "%2Fx%zz HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 403},
      {"another method", "POST " + target(clip) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 405},
      {"a lone line feed", good + "Host: " + host + "\nX: y\r\n\r\n", 400},
      {"a folded header", good + "Host: " + host + "\r\n Range: bytes=0-1\r\n\r\n", 400},
      {"another protocol", "GET " + target(clip) + " HTTP/2\r\nHost: " + host + "\r\n\r\n", 400},
      {"a head without end", good + "Host: " + host + "\r\nX: " + std::string(20000, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attack);
    const auto answer = request(c.head);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body.find("private"), std::string::npos);
    EXPECT_EQ(answer.body.find("0123"), std::string::npos);
  }
  // The app's page may name itself.
  EXPECT_EQ(get(target(clip), std::string("Origin: ") + webshell::kAppOrigin + "\r\n").status, 200);
}

TEST_F(MediaServerTest, ABigFileIsReadAsItIsSentAndAStalledReaderHoldsNothingUp) {
  // Sparse: nothing is written, so only an answer that reads just what it sends comes back.
  const auto big = tree / "clips/big.mp4";
  const std::uint64_t size = 6ull << 30;
  tree.write("clips/big.mp4", "");
  fs::resize_file(big, size);
  const auto tail = get(target(big), "Range: bytes=" + std::to_string(size - 4) + "-\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, std::string(4, '\0'));

  // A reader that asks for everything and stops reading after a little.
  Client stalled(server->origin());
  stalled.send("GET " + target(big) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  const auto first = stalled.receive(1 << 20);
  EXPECT_NE(first.find("Content-Length: " + std::to_string(size)), std::string::npos);
  EXPECT_EQ(get(target(clip)).status, 200) << "others are answered meanwhile";

  // Stopping the server ends the answer under way instead of waiting for its reader.
  auto stopped = std::async(std::launch::async, [this] { server.reset(); });
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
}

TEST_F(MediaServerTest, ConnectionsThatShowNoTokenGiveWayToThePlayer) {
  // The user's own programs may connect: a crowd that connects and says nothing, or sends a head
  // that never ends, takes places the player still finds beside them.
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 40; ++i) {
    crowd.push_back(std::make_unique<Client>(server->origin()));
    if (i % 2 == 1) crowd.back()->send("GET / HTTP/1.1\r\nHost: " + host + "\r\n");
  }
  EXPECT_EQ(get(target(clip)).status, 200);
  EXPECT_EQ(get(target(clip), "Range: bytes=2-5\r\n").body, "2345");
}

TEST_F(MediaServerTest, ABurstOfRefusedRequestsCostsTheLogOneLineOfEachKindEveryFewSeconds) {
  const auto start = std::chrono::steady_clock::now();
  const std::string log = testsupport::stderr_of([&] {
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(get("/" + encoded(clip)).status, 403);
      EXPECT_EQ(get(target(secret)).status, 403);
    }
  });
  const auto lines = [&](const std::string& text) {
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  };
  // One line of a kind in five seconds, however slow the machine made the burst.
  const std::size_t allowed = 1 + static_cast<std::size_t>((std::chrono::steady_clock::now() - start) / 5s);
  for (const char* kind : {"Refused a media request without the server's token",
                           "Refused a media request for a file outside the asset scope"}) {
    EXPECT_GE(lines(kind), 1u) << kind;
    EXPECT_LE(lines(kind), allowed) << log;
  }
  EXPECT_EQ(log.find(server->base().substr(server->origin().size() + 1, 64)), std::string::npos) << "the token";
}

// Anyone who may write in an admitted folder may swap a checked file for a FIFO before it is
// opened: an open that waited for its writer would hold that answer, and its thread, for ever.
TEST_F(MediaServerTest, AFileSwappedForAFifoAfterItsCheckIsRefusedAtOnceAndTheNextRequestIsServed) {
  scope.set_before_open([](const fs::path& resolved) { testsupport::swap_for_fifo(resolved); });
  auto answering = std::async(std::launch::async, [this] { return get(target(clip)); });
  const bool answered = answering.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the answer waits for a writer of the FIFO";
  if (!answered) testsupport::release_fifo_readers(clip);
  EXPECT_EQ(answering.get().status, 403);

  scope.set_before_open(nullptr);
  fs::remove(clip);
  tree.write("clips/clip.mp4", "0123456789abcdefghij");
  EXPECT_EQ(get(target(clip)).body, "0123456789abcdefghij");
}

// The owner of a connection's far end, from the kernel's socket table: loopback is open to every
// user of the machine, and only this one's programs are talked to.
TEST_F(MediaServerTest, AnotherUsersConnectionsAreClosedUnansweredAndUnloggedAndAFloodOfThemKeepsNoVideoOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: switching to another user needs root";
  constexpr int kFlood = 2000;
  const std::string probe = "GET /" + encoded(clip) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1))));
  int report[2];
  int hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);

  std::string log;
  ::testing::internal::CaptureStderr();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here: the parent's other threads may hold any lock.
    ::close(report[0]);
    ::close(hold[1]);
    const rlimit many{kFlood + 64, kFlood + 64};
    const std::int32_t failed = -1;
    if (::setrlimit(RLIMIT_NOFILE, &many) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      [[maybe_unused]] const auto n = ::write(report[1], &failed, sizeof failed);
      ::_exit(1);
    }
    // One connection that asks: closed (0), answered (1) or held open unanswered (2).
    std::int32_t outcome = -1;
    const int asker = ::socket(AF_INET, SOCK_STREAM, 0);
    const timeval limit{10, 0};
    ::setsockopt(asker, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(asker, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // It may be closed before its request is sent, so the send's own outcome says nothing.
      [[maybe_unused]] const auto sent = ::send(asker, probe.data(), probe.size(), MSG_NOSIGNAL);
      char byte;
      const ssize_t got = ::recv(asker, &byte, 1, 0);
      outcome = got > 0 ? 1 : got < 0 && errno == EAGAIN ? 2 : 0;
    }
    [[maybe_unused]] auto n = ::write(report[1], &outcome, sizeof outcome);
    // Then a crowd that says nothing, held open until the parent is done.
    std::int32_t connected = 0;
    for (int i = 0; i < kFlood; ++i) {
      const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) ++connected;
    }
    n = ::write(report[1], &connected, sizeof connected);
    char end;
    n = ::read(hold[0], &end, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  std::int32_t asked = -1;
  std::int32_t connected = -1;
  const bool reported = ::read(report[0], &asked, sizeof asked) == sizeof asked &&
                        ::read(report[0], &connected, sizeof connected) == sizeof connected;
  // The app's own player, while the crowd is still connected: answered within a few seconds.
  auto answering = std::async(std::launch::async, [this] { return get(target(clip), "Range: bytes=2-5\r\n"); });
  const bool answered = answering.wait_for(5s) == std::future_status::ready;
  const Answer own = answering.get();
  ::close(hold[1]);
  ::close(report[0]);
  int status = -1;
  ::waitpid(child, &status, 0);
  log = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(reported && asked >= 0) << "the child could not become another user";
  EXPECT_EQ(asked, 0) << "another user's request was answered";
  EXPECT_EQ(connected, kFlood);
  EXPECT_TRUE(answered) << "the flood held the player out";
  EXPECT_EQ(own.body, "2345");
  EXPECT_EQ(log, "") << "another user's connections were logged";
}

// Another user may connect the moment the port opens, ahead of the server's own check of whose
// connections it can tell apart: that connection is closed unanswered and the server starts.
TEST(MediaServerStart, AForeignConnectionQueuedAheadOfTheServersOwnCheckIsClosedAndTheServerStarts) {
  testsupport::TempDir tree;
  const fs::path clip = tree.write("clip.mp4", "0123456789");
  webshell::AssetScope scope;
  scope.allow_directory(tree.path());
  int report[2];
  int hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  pid_t child = -1;
  char connected = 0;
  // Runs before the server has any thread of its own.
  const auto queue_foreign_connection = [&](std::uint16_t port) {
    child = ::fork();
    if (child == 0) {
      // Only system calls from here.
      ::close(report[0]);
      ::close(hold[1]);
      char outcome = 'n';  // not another user, or not connected
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      // The socket is the user's who makes it.
      int foreign = -1;
      if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
          ::setresuid(65534, 65534, 65534) == 0) {
        foreign = ::socket(AF_INET, SOCK_STREAM, 0);
        const timeval limit{10, 0};
        ::setsockopt(foreign, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(foreign, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) outcome = 'c';
      }
      [[maybe_unused]] auto n = ::write(report[1], &outcome, 1);
      // Then whether the server closed it (0) or left it open past the limit (1).
      char byte;
      outcome = ::recv(foreign, &byte, 1, 0) == 0 ? '0' : '1';
      n = ::write(report[1], &outcome, 1);
      n = ::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    ASSERT_EQ(::read(report[0], &connected, 1), 1);
  };
  std::optional<webshell::MediaServer> server;
  EXPECT_NO_THROW(server.emplace(scope, queue_foreign_connection));
  ::close(report[1]);
  char closed = 0;
  EXPECT_EQ(::read(report[0], &closed, 1), 1);
  ::close(hold[1]);
  ::close(report[0]);
  ::close(hold[0]);
  int status = -1;
  if (child > 0) ::waitpid(child, &status, 0);

  ASSERT_EQ(connected, 'c') << "the child could not connect as another user";
  EXPECT_EQ(closed, '0') << "the foreign connection was kept open";
  ASSERT_TRUE(server);
  Client client(server->origin());
  client.send("GET " + server->base().substr(server->origin().size()) + encoded(clip) + " HTTP/1.1\r\nHost: " +
              server->origin().substr(std::string("http://").size()) + "\r\nRange: bytes=2-5\r\n\r\n");
  EXPECT_EQ(client.answer().body, "2345");
}

TEST(MediaOrigin, TheMediaDirectiveAloneGainsTheServersOrigin) {
  const std::string origin = "http://127.0.0.1:4321";
  struct Case {
    std::string policy;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"default-src 'self'; media-src 'self' asset: blob:; img-src 'self'",
       "default-src 'self'; media-src 'self' asset: blob: http://127.0.0.1:4321; img-src 'self'"},
      {"MEDIA-SRC asset:", "MEDIA-SRC asset: http://127.0.0.1:4321"},
      {"default-src 'self'", "default-src 'self'"},
      {"media-src-elem x; media-src y", "media-src-elem x; media-src y http://127.0.0.1:4321"},
      {"media-src 'none'", "media-src 'none'"},
      {"media-src", "media-src"},
      {"media-src a; media-src b", "media-src a http://127.0.0.1:4321; media-src b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    EXPECT_EQ(webshell::with_media_origin(c.policy, origin), c.expected);
  }
}

}  // namespace
