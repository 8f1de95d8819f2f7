#include "site/mask.h"

#include "site/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WithMaskedUserPassword, MasksThePasswordOfTheUserInformationOnly) {
  EXPECT_EQ(withMaskedUserPassword("https://user:pw@host/", "pw"), "https://user:(hidden)@host/");
  EXPECT_EQ(withMaskedUserPassword("https://host/", ""), "https://host/");
}

TEST(SecretMask, MasksEachFormTheSiteMayQuote) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string password = "p@ss word/~\xC3\xBC";
  const SecretMask mask({token, password});
  const std::vector<std::string> forms{token,
                                       password,
                                       queryEncode(password),
                                       "p@ss word\\/~\\u00fc",
                                       "p@ss word\\/~\\u00FC",
                                       "p@ss word/~\\u00fc",
                                       "p%40ss%20word%2F~%C3%BC",
                                       "p%40ss%20word%2F%7E%C3%BC",
                                       "p%40ss+word%2f%7e%c3%bc"};
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    EXPECT_TRUE(mask.appearsIn("<" + form + ">"));
    EXPECT_EQ(mask.apply("<" + form + ">"), "<(hidden)>");
  }
  EXPECT_FALSE(mask.appearsIn("nothing secret"));
}

}  // namespace

namespace {

// A short secret is masked too, in every form an HTML page may quote it.
TEST(SecretMask, MasksShortSecretsAndTheirHtmlForms) {
  const SecretMask mask({"a'<b"});
  for (const std::string form : {"a'<b", "a&#39;&lt;b", "a&#039;&lt;b", "a&#x27;&lt;b", "a&apos;&lt;b"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(mask.apply("[" + form + "]"), "[(hidden)]");
  }
  EXPECT_EQ(SecretMask({"a'<b"}, 8).apply("a'<b"), "a'<b");  // left alone below the shortest
}

}  // namespace
