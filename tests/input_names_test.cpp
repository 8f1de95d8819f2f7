/*
 * Compares whole hint texts, built by the hint functions from kCommandLineNames, with their
 * literal wording. A changed sentence in a hint fails here, and so does a changed option or
 * variable name in the table of names.
 */
#include "cli/input_names.h"

#include "site/hints.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The site's hints name the run's values as the command line takes them, word for word as the
// operator has always read them.
TEST(CommandLineNames, AreTheWordsOfTheSitesHints) {
  EXPECT_EQ(hint::invalidToken(kCommandLineNames),
            "The site has no such token: it was mistyped, or deleted (the site deletes an expired token when it is "
            "next used). Manage tokens does not show a token's value again: make a new one there (Site "
            "administration > Server > Web services > Manage tokens) and give it through MOODLE_TOKEN or "
            "--token-file.");
  EXPECT_EQ(hint::certificateUntrusted(kCommandLineNames),
            "The site's certificate is not trusted here. For a site with a private CA, set SSL_CERT_FILE to that "
            "CA's certificate (a PEM file).");
  EXPECT_EQ(hint::badTrustStore(kCommandLineNames), "SSL_CERT_FILE or SSL_CERT_DIR names no usable certificate store.");
  EXPECT_EQ(hint::passwordWanted(kCommandLineNames),
            "No password was sent, as this sign-in method is not one the program knows. The site wants one: run "
            "again with --create-password to have it generate one, or give one through MOODLE_PASSWORD or "
            "--password-file.");
  // Unlike passwordWanted, this text leaves open whether a password is needed, yet both must offer
  // the same ways to give one: --create-password, MOODLE_PASSWORD and --password-file.
  EXPECT_EQ(hint::passwordMayBeWanted(kCommandLineNames),
            "Without debugging it cannot be told whether the site wants a password: with one, run again with "
            "--create-password, or give one through MOODLE_PASSWORD or --password-file.");
}

}  // namespace
