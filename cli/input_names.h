#pragma once

#include "site/input_names.h"

// The run's values as the command line takes them: its flags and the environment's variables (the
// TLS library's own for the trust store, which the command line checks before the run).
inline constexpr InputNames kCommandLineNames{
    .site = "--site or MOODLE_SITE",
    .token = "MOODLE_TOKEN or --token-file",
    .password = "MOODLE_PASSWORD or --password-file",
    .createPassword = "--create-password",
    .trustFile = "SSL_CERT_FILE",
    .trustStores = "SSL_CERT_FILE or SSL_CERT_DIR",
    .journal = "--journal",
};
