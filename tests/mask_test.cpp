#include "site/mask.h"

#include "site/request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WithMaskedUserPassword, MasksThePasswordOfTheUserInformationOnly) {
  EXPECT_EQ(withMaskedUserPassword("https://user:pw@host/", "pw"), "https://user:(hidden)@host/");
  EXPECT_EQ(withMaskedUserPassword("https://host/", ""), "https://host/");
}

TEST(SecretMask, MasksEachFormTheSiteMayQuote) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string password = "p@ss word/\xC3\xBC";
  const SecretMask mask({token, password});
  for (const std::string& form : {token, password, queryEncode(password), std::string("p@ss word\\/\\u00fc")}) {
    SCOPED_TRACE(form);
    EXPECT_TRUE(mask.appearsIn("<" + form + ">"));
    EXPECT_EQ(mask.apply("<" + form + ">"), "<(hidden)>");
  }
  EXPECT_FALSE(mask.appearsIn("nothing secret"));
}

}  // namespace
