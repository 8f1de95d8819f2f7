/*
 * Table-driven check of parseUrl: each row gives a URL, the base it is resolved against and the
 * parts wanted. An empty wanted host marks a row where parseUrl must give an error instead of
 * parts.
 */
#include "site/http/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ParseUrl, ReadsWhereARequestGoesAsTheClientDoes) {
  struct Case {
    std::string url, base;
    std::string scheme, host, port, password;  // host empty: the URL is refused
  };
  // A port is wanted only where the URL or its base writes one, so plain https gives "" and not
  // 443. The scheme comes back in lower case, the host as written.
  const Case cases[] = {
      {"https://moodle.example.org/", "", "https", "moodle.example.org", "", ""},
      {"moodle.example.org/", "", "https", "moodle.example.org", "", ""},
      {"HTTP://Example.ORG:8080/x", "", "http", "Example.ORG", "8080", ""},
      {"https://user:pw@127.0.0.1:8443/", "", "https", "127.0.0.1", "8443", "pw"},
      {"https://[::1]:9/", "", "https", "[::1]", "9", ""},
      {"/other/path", "https://127.0.0.1:8443/a/b", "https", "127.0.0.1", "8443", ""},
      {"next", "https://127.0.0.1:8443/a/b", "https", "127.0.0.1", "8443", ""},
      {"//127.0.0.2:9/x", "https://127.0.0.1:8443/", "https", "127.0.0.2", "9", ""},
      {"https:///", "", "", "", "", ""},
      {"https://exa mple.org/", "", "", "", "", ""},
      {"https://host:99999/", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " from " + c.base);
    const auto parts = parseUrl(c.url, c.base);
    if (c.host.empty()) {
      EXPECT_FALSE(parts.has_value()) << parts->host;
      continue;
    }
    // Stops the whole test on failure, since the lines below dereference `parts`.
    ASSERT_TRUE(parts.has_value()) << parts.error();
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->password, c.password);
  }
}

}  // namespace
