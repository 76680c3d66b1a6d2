#include "system/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using vsys::url::parse;

TEST(Url, WritesUrlsAsBrowsersDo) {
  struct Case {
    const char* text;
    const char* href;  // nullptr: does not parse
  };
  const std::vector<Case> cases = {
      {"https://Vellumo.Example/docs", "https://vellumo.example/docs"},
      {"https://vellumo.example", "https://vellumo.example/"},
      {"HTTPS://vellumo.example:443/a", "https://vellumo.example/a"},
      {"http://vellumo.example:80/", "http://vellumo.example/"},
      {"https://vellumo.example:8443/", "https://vellumo.example:8443/"},
      {"https://vellumo.example:/x", "https://vellumo.example/x"},
      {"https://vellumo.example/download#macos", "https://vellumo.example/download#macos"},
      {"https://vellumo.example/download?#macos", "https://vellumo.example/download?#macos"},
      {"https://vellumo.example/api/v1/updater/{{target}}/", "https://vellumo.example/api/v1/updater/%7B%7Btarget%7D%7D/"},
      {"https://vellumo.example/a b/\"q\"?x y#z`", "https://vellumo.example/a%20b/%22q%22?x%20y#z%60"},
      {"https://vellumo.example/%7e/%zz", "https://vellumo.example/%7e/%zz"},
      {"https://vellumo.example/caf\xc3\xa9", "https://vellumo.example/caf%C3%A9"},
      {"https://vellumo.example/a/./b/../c/%2e%2E/d", "https://vellumo.example/a/d"},
      {"https://vellumo.example/a/..", "https://vellumo.example/"},
      {"https://vellumo.example\\docs\\x", "https://vellumo.example/docs/x"},
      {"https:vellumo.example", "https://vellumo.example/"},
      {"  https://vellumo.example/\t\na \n", "https://vellumo.example/a"},
      {"https://user:p%40ss@vellumo.example/", "https://user:p%40ss@vellumo.example/"},
      {"https://a@b@vellumo.example/", "https://a%40b@vellumo.example/"},
      {"https://:@vellumo.example/", "https://vellumo.example/"},
      {"https://%56ellumo.example/", "https://vellumo.example/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[0:0:1:0:0:0:0:0]/", "http://[0:0:1::]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"https://x/a'b?c'd", "https://x/a'b?c%27d"},
      {"foo://h/a/../b", "foo://h/b"},
      {"foo:/a/../b", "foo:/b"},
      {"foo://", "foo://"},
      {"mailto:support@vellumo.example", "mailto:support@vellumo.example"},
      {"socks5://Proxy.Example:1080", "socks5://Proxy.Example:1080"},
      {"https://vellumo.example:65536/", nullptr},
      {"https://vellumo.example:8o/", nullptr},
      {"https:///", nullptr},
      {"https://user@/", nullptr},
      {"https://vell umo.example/", nullptr},
      {"https://vellumo.example%2F/", nullptr},
      {"https://caf\xc3\xa9.example/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"/docs", nullptr},
      {"vellumo.example/docs", nullptr},
      {"", nullptr},
      {"1https://vellumo.example/", nullptr},
      {"file:///etc/hostname", nullptr},
  };
  for (const auto& c : cases) {
    const auto url = parse(c.text);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.text << " parsed as " << url->href();
    } else {
      ASSERT_TRUE(url.has_value()) << c.text;
      EXPECT_EQ(url->href(), c.href) << c.text;
      // What is written reads back as itself.
      EXPECT_EQ(parse(url->href())->href(), c.href) << c.text;
    }
  }
}

TEST(Url, KeepsThePartsApart) {
  const auto url = parse("https://me:secret@Vellumo.example:8443/download?#macos");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "me");
  EXPECT_EQ(url->password, "secret");
  EXPECT_EQ(url->host, "vellumo.example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/download");
  EXPECT_EQ(url->query, "");  // a bare "?" is an empty query, not none
  EXPECT_EQ(url->fragment, "macos");

  const auto plain = parse("https://vellumo.example:443/download#macos");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->query, std::nullopt);
  EXPECT_TRUE(plain->username.empty() && plain->password.empty());

  const auto mail = parse("mailto:support@vellumo.example");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->host, std::nullopt);
  EXPECT_EQ(mail->path, "support@vellumo.example");
}

}  // namespace
