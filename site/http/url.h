#pragma once

#include <expected>
#include <string>

// The parts of a URL that decide where a request goes and what it carries, as libcurl reads them.
struct UrlParts {
  std::string scheme;    // lower case
  std::string host;      // never empty
  std::string port;      // empty when the URL names none
  std::string password;  // of the user information, decoded; empty when there is none
  bool hasQuery = false;
  bool hasFragment = false;
};

// `url` as libcurl will read it: without a scheme it is taken as https. When `base` is given, a
// relative `url` (a redirect's Location) is resolved against it. Fails with libcurl's description
// when the URL cannot be parsed or names no host.
[[nodiscard]] std::expected<UrlParts, std::string> parseUrl(const std::string& url, const std::string& base = "");

// `url` as libcurl reads it, written out again with `password` as the password of its user
// information; fails when libcurl cannot read it.
[[nodiscard]] std::expected<std::string, std::string> withUrlPassword(const std::string& url,
                                                                      const std::string& password);
