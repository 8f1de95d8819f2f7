#include "site/mask.h"

#include "site/request.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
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

// A secret with white space at an end: a header value or a reply read without its blanks still gives
// it back, once a sentence puts a blank before it, so it is masked without them too.
TEST(SecretMask, MasksASecretReadWithoutTheBlanksAroundIt) {
  const SecretMask mask({" FSc\t"});
  for (const std::string form : {" FSc\t", "FSc", " FSc", "FSc\t", " FSc\\t"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(mask.apply("<" + form + ">"), "<(hidden)>");
  }
  EXPECT_EQ(SecretMask({"  "}).apply("a  b"), "a(hidden)b");  // a secret of blanks alone stays as it is
}

}  // namespace

namespace {

// The text with each secret masked where it starts leftmost, the longest of those starting there
// first, found the plain way: one search per form.
std::string maskedByEachForm(const std::vector<std::string>& forms, std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (;;) {
    std::size_t best = std::string_view::npos, length = 0;
    for (const std::string& form : forms) {
      const std::size_t at = text.find(form, done);
      if (at < best || (at == best && at != std::string_view::npos && form.size() > length)) {
        best = at;
        length = form.size();
      }
    }
    if (best == std::string_view::npos) break;
    out.append(text.substr(done, best - done)).append(kSecretMask);
    done = best + length;
  }
  return out.append(text.substr(done));
}

// A run masks thousands of passwords at once, many sharing their beginnings, one the start of another:
// what it masks is what a search for each form in turn would mask.
TEST(SecretMask, MasksManySecretsAsASearchForEachWould) {
  std::mt19937 random(7);
  const std::string alphabet = "ab%/\"\\&'\xC3\xBC\xFF";
  const auto pick = [&](std::size_t most) {
    std::string text(1 + random() % most, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    return text;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> secrets;
    const std::size_t count = round < 100 ? 1 + random() % 4 : 1 + random() % 300;
    for (std::size_t i = 0; i < count; ++i) secrets.push_back(pick(6));
    const std::size_t shortest = round % 3 == 0 ? 3 : 1;
    const SecretMask mask(secrets, shortest);
    std::string text;
    for (int i = 0; i < 20; ++i) text += random() % 2 == 0 ? secrets[random() % count] : pick(4);
    SCOPED_TRACE(text);
    const std::string expected = maskedByEachForm(mask.forms(), text);
    EXPECT_EQ(mask.apply(text), expected);
    EXPECT_EQ(mask.appearsIn(text), expected != text);
    for (const std::string& form : mask.forms()) EXPECT_GE(form.size(), shortest);
  }
}

}  // namespace
