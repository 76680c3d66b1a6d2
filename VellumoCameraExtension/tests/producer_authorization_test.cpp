// Who may feed the camera, decided from the bus's client record, with the broker call in a
// test's hands; and the line every decision logs.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "code_identity/fake/injected_settings.h"
#include "producer_authorization.h"
#include "system/env.h"
#include "testsupport.h"

namespace {

constexpr char kProcessorId[] = "com.orvenlab.vellumo.local-processor";

// The scripted reply of one broker call: the status it returns and the text it writes into the
// caller's buffer. In the table below status 0 allows and the other values refuse.
struct Broker {
  std::int32_t status;
  std::string message;
};

// One client record, the reply the broker would give, and the decision and log line expected from
// the two.
struct Case {
  const char* name;
  std::optional<std::string> signing_id;
  pid_t pid;
  std::optional<Broker> broker;  // none: the broker must not be asked
  bool allowed;
  std::string line;  // after "pid=<pid> clientID=<id> "
};

TEST(ProducerAuthorization, DecidesByTheSigningIdentifierThePidAndTheBroker) {
  code_identity::IdentitySettings settings;
  settings.processor.signing_identifier = kProcessorId;
  code_identity::inject_identity_settings(settings);
  const std::string denied = "Vellumo Camera producer authorization was denied.";
  // The first four rows get as far as the broker, because their pid is positive and their signing
  // identifier is either the configured one or the word "unknown". The last four are settled
  // before that, so they log brokerStatus=0 although no broker answered, and their reason names
  // the check that failed. An empty broker message is logged as the reason "broker".
  const Case cases[] = {
      {"the processor", kProcessorId, 41, Broker{0, "authorized"}, true,
       "signingID=com.orvenlab.vellumo.local-processor allowed=true reason=authorized brokerStatus=0"},
      {"unknown, settled by the broker", "unknown", 41, Broker{0, "authorized"}, true,
       "signingID=unknown allowed=true reason=authorized brokerStatus=0"},
      {"the broker refuses", kProcessorId, 41, Broker{3, denied}, false,
       "signingID=com.orvenlab.vellumo.local-processor allowed=false reason=" + denied + " brokerStatus=3"},
      {"the broker says nothing", "unknown", 41, Broker{2, ""}, false,
       "signingID=unknown allowed=false reason=broker brokerStatus=2"},
      {"pid 0", kProcessorId, 0, std::nullopt, false,
       "signingID=com.orvenlab.vellumo.local-processor allowed=false reason=pid brokerStatus=0"},
      {"a negative pid", "unknown", -4, std::nullopt, false,
       "signingID=unknown allowed=false reason=pid brokerStatus=0"},
      {"another program", "com.example.other", 41, std::nullopt, false,
       "signingID=com.example.other allowed=false reason=signing-id brokerStatus=0"},
      {"no signing identifier", std::nullopt, 41, std::nullopt, false,
       "signingID=<missing> allowed=false reason=signing-id brokerStatus=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is in lower case here and in upper case in the expected line, which pins that the log
    // writes it in upper case.
    const camera_bus::Client client{"8f0c2a4e-1b3d-4c5e-9f60-7a8b9c0d1e2f", c.pid, c.signing_id};
    int calls = 0;
    const auto broker = [&](std::int32_t pid, char* message, std::size_t capacity) {
      ++calls;
      EXPECT_EQ(pid, c.pid);
      EXPECT_EQ(capacity, 256u);
      // The buffer must arrive as an empty string, so that a broker which writes nothing leaves an
      // empty message and not stale bytes.
      EXPECT_EQ(message[0], '\0');
      std::snprintf(message, capacity, "%s", c.broker->message.c_str());
      return c.broker->status;
    };
    // Starts as the opposite of the expected answer, so a call that never assigned it would fail
    // the check below.
    bool allowed = !c.allowed;
    const std::string log = testsupport::stderr_of([&] { allowed = ProducerAuthorization::allows(client, broker); });
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(calls, c.broker ? 1 : 0);
    // A search and not a comparison, so text may come before the line. The newline at the end
    // still pins its tail: anything added after brokerStatus would fail.
    EXPECT_NE(log.find("com.orvenlab.vellumo.camera-extension:producer-authorization: Producer authorization pid=" +
                       std::to_string(c.pid) + " clientID=8F0C2A4E-1B3D-4C5E-9F60-7A8B9C0D1E2F " + c.line + "\n"),
              std::string::npos)
        << log;
  }
}

// Leaves out the broker argument to reach the default one. The pid and the signing identifier both
// pass, so the refusal can come from the broker call alone, and the runtime directory is a fresh
// temporary one in which no broker has been started. Being unable to ask therefore counts as a
// refusal, with status 2.
TEST(ProducerAuthorization, AsksTheAppsBrokerByDefault) {
  testsupport::TempDir runtime;
  // Declared after the directory it points to, so it is destroyed first and the variable does not
  // outlast the directory.
  vsys::env::ScopedVar xdg("XDG_RUNTIME_DIR", runtime.path().string());
  code_identity::IdentitySettings settings;
  settings.team_identifier = "TEAMTEST01";
  settings.processor.signing_identifier = kProcessorId;
  code_identity::inject_identity_settings(settings);
  const camera_bus::Client client{"8F0C2A4E-1B3D-4C5E-9F60-7A8B9C0D1E2F", 41, std::string(kProcessorId)};
  bool allowed = true;
  const std::string log = testsupport::stderr_of([&] { allowed = ProducerAuthorization::allows(client); });
  EXPECT_FALSE(allowed);
  EXPECT_NE(log.find("allowed=false reason=Vellumo Camera authorization is unavailable. brokerStatus=2"),
            std::string::npos)
      << log;
}

}  // namespace
