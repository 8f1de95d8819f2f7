#pragma once

#include <string_view>

// How the operator gives the run's values, in the words of the front end that reads them (its flags
// and environment variables). The site's failures and hints name them to say where a value is
// mended; this floor knows none of them itself.
struct InputNames {
  std::string_view site;            // the base URL
  std::string_view token;           // the web-service token
  std::string_view password;        // the account's password
  std::string_view createPassword;  // asking the site to generate the password
  std::string_view trustFile;       // a CA certificate to trust
  std::string_view trustStores;     // the certificate stores to trust instead of the system's
  std::string_view journal;         // the journal of a run of many accounts
};
