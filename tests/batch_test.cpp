#include "site/batch.h"

#include "site/hints.h"
#include "site/reply.h"
#include "site/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kRefusal =
    R"({"exception":"core\\exception\\invalid_parameter_exception","errorcode":"invalidparameter","message":"Invalid parameter value detected"})";

FetchOutcome reply(std::string text, long status = 200) {
  return FetchResult{std::move(text), status, "application/json", {}};
}

FetchOutcome lostReply(Reach reach = Reach::mayHaveReached) {
  FetchError error;
  error.fault = FetchFault::connectionBroke;
  error.clientText = "Recv failure: Connection reset by peer";
  error.reach = reach;
  return std::unexpected(error);
}

// The user names a form of core_user_create_users carries, in order.
std::vector<std::string> usernamesOf(const std::string& form) {
  std::vector<std::string> names;
  for (std::size_t i = 0;; ++i) {
    const std::string key = "&users[" + std::to_string(i) + "][username]=";
    const std::size_t at = form.find(key);
    if (at == std::string::npos) return names;
    const std::size_t start = at + key.size();
    names.push_back(form.substr(start, form.find('&', start) - start));
  }
}

// A site as the real ones behave: one transaction per call, refused whole for any account it
// refuses; `answer` may replace the reply of a call by its number (from 0).
class FakeSite final : public Transport {
 public:
  std::set<std::string> refused;  // user names the site refuses
  std::function<std::optional<FetchOutcome>(int call, const std::vector<std::string>& names)> answer;
  std::vector<std::vector<std::string>> calls;  // the user names of each call, in order
  std::map<std::string, int> created;           // how often each user name was created
  std::vector<std::string> forms;

  FetchOutcome fetch(const std::string&, const std::string& form) override {
    forms.push_back(form);
    const std::vector<std::string> names = usernamesOf(form);
    calls.push_back(names);
    const int call = static_cast<int>(calls.size()) - 1;
    if (answer) {
      if (std::optional<FetchOutcome> scripted = answer(call, names)) return *scripted;
    }
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return refused.contains(n); })) {
      return reply(kRefusal);
    }
    std::string list = "[";
    for (const std::string& name : names) {
      ++created[name];
      list += (list.size() > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(100 + created.size()) +
              R"(,"username":")" + name + "\"}";
    }
    return reply(list + "]");
  }
};

std::vector<AccountDetails> accounts(int count) {
  std::vector<AccountDetails> list;
  for (int i = 0; i < count; ++i) {
    const std::string name = "u" + std::to_string(i);
    list.push_back(AccountDetails{"F", "L", name + "@example.org", name, "Pa55word!" + std::to_string(i)});
  }
  return list;
}

std::vector<Outcome> outcomesOf(const BatchOutcome& outcome) {
  std::vector<Outcome> list;
  for (const AccountResult& result : outcome.accounts) list.push_back(result.outcome);
  return list;
}

// Refused accounts are isolated down to single ones, every other account is created exactly once,
// and no call is made after the site has said all it can.
TEST(BatchCreate, IsolatesEachRefusedAccountAndCreatesEveryOtherOnce) {
  struct Case {
    std::string name;
    int count;
    std::set<std::string> refused;
    std::size_t mostCalls;
  };
  const Case cases[] = {
      {"all good: one call", 25, {}, 1},
      {"one refused", 25, {"u7"}, 1 + 2 * 5},
      {"first and last", 25, {"u0", "u24"}, 1 + 2 * 2 * 5},
      {"every account refused", 4, {"u0", "u1", "u2", "u3"}, 7},
      {"a single account", 1, {"u0"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    site.refused = c.refused;
    const BatchClient client({"https://site.test/", kToken}, site);
    const std::vector<AccountDetails> list = accounts(c.count);
    const BatchOutcome outcome = client.create(list);
    EXPECT_FALSE(outcome.runStopped);
    EXPECT_LE(site.calls.size(), c.mostCalls);
    for (int i = 0; i < c.count; ++i) {
      const std::string& name = list[static_cast<std::size_t>(i)].username;
      const AccountResult& result = outcome.accounts[static_cast<std::size_t>(i)];
      if (c.refused.contains(name)) {
        EXPECT_EQ(result.outcome, Outcome::refused) << name;
        EXPECT_EQ(result.why.text, "Invalid parameter value detected");
        EXPECT_TRUE(result.causeUntold) << name;
        EXPECT_NE(std::find(result.why.hints.begin(), result.why.hints.end(), hint::kValueRefused),
                  result.why.hints.end());
        // Its own call of one account gave the reason.
        EXPECT_NE(std::find(site.calls.begin(), site.calls.end(), std::vector<std::string>{name}), site.calls.end());
      } else {
        EXPECT_EQ(result.outcome, Outcome::created) << name;
        EXPECT_EQ(site.created[name], 1) << name;
        EXPECT_GT(result.id, 100);
      }
    }
  }
}

// A reply lost after the request left leaves the call's accounts unknown, and nothing of them is sent
// again; what never reached the site refuses them and stops the run, as does a refusal that every
// call would get.
TEST(BatchCreate, LostRepliesAreUnknownAndFaultsOfEveryCallStopTheRun) {
  struct Case {
    std::string name;
    FetchOutcome answer;
    Outcome outcome;
    bool runStopped;
    std::string textBeginning;
  };
  const Case cases[] = {
      {"reply lost", lostReply(), Outcome::unknown, false, "Recv failure"},
      {"never sent", lostReply(Reach::neverSent), Outcome::refused, true, "Recv failure"},
      {"token refused",
       reply(
           R"({"exception":"moodle_exception","errorcode":"invalidtoken","message":"Invalid token - token not found"})"),
       Outcome::refused, true, "Invalid token - token not found"},
      {"capability missing",
       reply(R"({"exception":"required_capability_exception","errorcode":"nopermissions","message":"Sorry"})"),
       Outcome::refused, true, "Sorry"},
      {"web services off", reply("", 403), Outcome::refused, true, "Server returned unexpected response."},
      {"site failing", reply("<html>500</html>", 500), Outcome::unknown, false, "Server returned unexpected response."},
      {"a page that says success", reply("<html>Welcome</html>", 200), Outcome::unknown, true,
       "Server returned unexpected response."},
      {"notices ahead of the list", reply(R"(<b>Notice</b>: x [{"id":5,"username":"u0"}])", 200), Outcome::unknown,
       true, "Server returned unexpected response."},
      {"maintenance", reply("<html>maintenance</html>", 503), Outcome::refused, true,
       "Server returned unexpected response."},
      {"no such page", reply("<html>404</html>", 404), Outcome::refused, true, "Server returned unexpected response."},
      // An HTTP/2 stream reset without an error ends a body of no stated length where the site chose.
      {"maintenance, cut inside its JSON", reply(R"([{"id":5,"username":"u0"},{"id":6,"usern)", 503), Outcome::unknown,
       true, "Server returned unexpected response."},
      {"a list of another size", reply(R"([{"id":5,"username":"u0"}])"), Outcome::unknown, false,
       "Server returned unexpected response. The reply lists 1 accounts instead of 3."},
      {"accounts out of order",
       reply(R"([{"id":5,"username":"u1"},{"id":6,"username":"u0"},{"id":7,"username":"u2"}])"), Outcome::unknown,
       false, "Server returned unexpected response. The account at place 1"},
      // The site numbers each account once: one id for two accounts is no answer of it.
      {"one id for two accounts",
       reply(R"([{"id":5,"username":"u0"},{"id":5,"username":"u1"},{"id":7,"username":"u2"}])"), Outcome::unknown,
       false, "Server returned unexpected response. The reply gives one id to two accounts."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    site.answer = [&](int, const std::vector<std::string>&) { return std::optional<FetchOutcome>(c.answer); };
    const BatchClient client({"https://site.test/", kToken}, site);
    const BatchOutcome outcome = client.create(accounts(3));
    EXPECT_EQ(site.calls.size(), 1u) << "accounts were sent again";
    EXPECT_EQ(outcomesOf(outcome), std::vector<Outcome>(3, c.outcome));
    EXPECT_EQ(outcome.runStopped.has_value(), c.runStopped);
    EXPECT_TRUE(outcome.accounts[0].why.text.starts_with(c.textBeginning)) << outcome.accounts[0].why.text;
  }
}

// Every call is announced before it leaves; a stop asked for ends the isolation there, and what was
// not sent is refused (it does not exist, so a later run sends it).
TEST(BatchCreate, AnnouncesEachCallAndStopsWhenAsked) {
  FakeSite site;
  site.refused = {"u1"};
  const BatchClient client({"https://site.test/", kToken}, site);
  std::vector<std::vector<std::size_t>> announced;
  BatchHooks hooks;
  hooks.sending = [&](std::span<const std::size_t> indexes) {
    announced.emplace_back(indexes.begin(), indexes.end());
    EXPECT_EQ(site.calls.size() + 1, announced.size()) << "announced after it was sent";
    return true;
  };
  std::vector<std::size_t> settled;
  hooks.settled = [&](const AccountResult& result) { settled.push_back(result.index); };
  hooks.stopping = [&] { return announced.size() == 3; };
  const BatchOutcome outcome = client.create(accounts(4), hooks);
  // 0..3 refused, and sent again in four calls: 0 created, 1 refused; then the stop: 2 and 3 are not sent.
  EXPECT_EQ(announced, (std::vector<std::vector<std::size_t>>{{0, 1, 2, 3}, {0}, {1}}));
  EXPECT_EQ(outcomesOf(outcome),
            (std::vector<Outcome>{Outcome::created, Outcome::refused, Outcome::refused, Outcome::refused}));
  ASSERT_TRUE(outcome.runStopped);
  EXPECT_EQ(settled.size(), 4u);

  FakeSite unrecorded;
  const BatchClient second({"https://site.test/", kToken}, unrecorded);
  BatchHooks refuse;
  refuse.sending = [](std::span<const std::size_t>) { return false; };
  EXPECT_EQ(outcomesOf(second.create(accounts(2), refuse)), std::vector<Outcome>(2, Outcome::refused));
  EXPECT_TRUE(unrecorded.calls.empty()) << "a call that could not be recorded was sent";
}

// The site's text is masked for the token and for every password of the call.
TEST(BatchCreate, MasksTheSecretsInWhatTheSiteSays) {
  const std::vector<AccountDetails> list = accounts(2);
  FakeSite site;
  site.answer = [&](int, const std::vector<std::string>&) {
    return std::optional<FetchOutcome>(reply(R"({"exception":"x","errorcode":"invalidparameter","message":"bad )" +
                                             list[1].password + " " + kToken + R"("})"));
  };
  const BatchClient client({"https://site.test/", kToken}, site);
  const BatchOutcome outcome = client.create(list);
  for (const AccountResult& result : outcome.accounts) {
    EXPECT_EQ(result.why.text.find(list[1].password), std::string::npos) << result.why.text;
    EXPECT_EQ(result.why.text.find(kToken), std::string::npos) << result.why.text;
  }
}

// Every text of the failure, the hints included.
std::string wholeText(const Failure& why) {
  std::string text = why.text;
  for (const std::string& line : why.hints) text += "\n" + line;
  return text;
}

// A refusal's debugging information may quote any password the site holds: one of another account of
// the same call, or one of an earlier call of the run, short or long, and a lookup's as well.
TEST(BatchCreate, MasksEveryPasswordOfTheRunInWhatAnyReplyQuotes) {
  const std::vector<AccountDetails> list = accounts(4);
  std::vector<std::string> passwords;
  for (const AccountDetails& account : list) passwords.push_back(account.password);
  passwords.emplace_back("short");  // an account's password shorter than the program's own words
  const auto refusalQuoting = [](const std::string& secret) {
    return reply(R"({"exception":"x","errorcode":"invalidparameter","message":"Invalid parameter value detected",)"
                 R"("debuginfo":"users => password: )" +
                 secret + R"( is refused"})");
  };
  struct Case {
    std::string name;
    std::size_t quoted;  // whose password the site quotes
  };
  const Case cases[] = {
      {"another account of the same call", 1},
      {"an account of an earlier call", 3},
      {"a short password of an account not yet sent", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    site.answer = [&](int call, const std::vector<std::string>&) {
      return call == 0 ? std::nullopt : std::optional<FetchOutcome>(refusalQuoting(passwords[c.quoted]));
    };
    const BatchClient client({"https://site.test/", kToken}, site,
                             runSecretMasks({"https://site.test/", kToken}, passwords));
    // The run's first call creates u3; its second holds u0 to u2 and is refused, down to single accounts.
    EXPECT_EQ(outcomesOf(client.create(std::span(list).subspan(3))), std::vector<Outcome>{Outcome::created});
    const BatchOutcome outcome = client.create(std::span(list).first(3));
    for (const AccountResult& result : outcome.accounts) {
      EXPECT_EQ(result.outcome, Outcome::refused);
      const std::string text = wholeText(result.why);
      EXPECT_EQ(text.find(passwords[c.quoted]), std::string::npos) << text;
      EXPECT_NE(text.find(kSecretMask), std::string::npos) << text;
    }
  }
  // A lookup sends no password, yet its refusal may quote one.
  FakeSite site;
  site.answer = [&](int, const std::vector<std::string>&) {
    return std::optional<FetchOutcome>(
        reply(R"({"exception":"x","errorcode":"invalidparameter","message":"No )" + passwords[2] + R"("})"));
  };
  const BatchClient client({"https://site.test/", kToken}, site,
                           runSecretMasks({"https://site.test/", kToken}, passwords));
  const Result<LookupOutcome> found = client.lookup(std::vector<std::string>{"u2"}, "");
  ASSERT_FALSE(found);
  EXPECT_EQ(wholeText(found.error()).find(passwords[2]), std::string::npos) << wholeText(found.error());
}

TEST(BatchCreate, ReadsTheIdsOfEveryAccountInOrder) {
  const std::vector<std::string_view> sent{"ana", "bob"};
  struct Case {
    std::string reply;
    std::optional<std::vector<std::int64_t>> ids;
  };
  const Case cases[] = {
      {R"([{"id":5,"username":"ana"},{"id":6,"username":"bob"}])", std::vector<std::int64_t>{5, 6}},
      // The sites name every account they made (Moodle 4.5 and 5.0 alike): without its name a record
      // cannot be told from another's.
      {R"([{"id":5},{"id":6}])", std::nullopt},
      {R"([{"id":5,"username":null},{"id":6,"username":"bob"}])", std::nullopt},
      {R"([{"id":0,"username":"ana"},{"id":6,"username":"bob"}])", std::nullopt},
      {R"([{"id":-5,"username":"ana"},{"id":6,"username":"bob"}])", std::nullopt},
      {R"([{"id":5,"username":"ana","id":7},{"id":6,"username":"bob"}])", std::nullopt},
      {R"([{"id":5,"username":"cy","username":"ana"},{"id":6,"username":"bob"}])", std::nullopt},
      {R"([{"id":5,"username":"ana","x":"\udc00"},{"id":6,"username":"bob"}])", std::nullopt},
      {R"([{"id":5,"username":"ana"}])", std::nullopt},
      {R"([{"id":5,"username":"ana"},{"id":6,"username":"bob"},{"id":7,"username":"cy"}])", std::nullopt},
      {R"([{"id":"5","username":"ana"},{"id":6,"username":"bob"}])", std::nullopt},
      {R"([{"id":5.5,"username":"ana"},{"id":6,"username":"bob"}])", std::nullopt},
      {R"([{"id":{},"username":"ana"},{"id":6,"username":"bob"}])", std::nullopt},
      {R"([{"username":"ana"},{"id":6,"username":"bob"}])", std::nullopt},
      {R"([{"id":5,"username":"bob"},{"id":6,"username":"ana"}])", std::nullopt},
      {R"({"id":5})", std::nullopt},
      {R"([[{"id":5}],{"id":6}])", std::nullopt},
      {R"([{"id":5,"username":"ana"},{"id":6,"username":"bob"})", std::nullopt},
      {"[" + std::string(100000, '['), std::nullopt},
      {R"([{"id":5,"username":"ana"},{"id":5,"username":"bob"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<std::vector<std::int64_t>> ids = readCreatedIds(c.reply, sent);
    EXPECT_EQ(ids.has_value(), c.ids.has_value()) << c.reply.substr(0, 80);
    if (ids && c.ids) {
      EXPECT_EQ(*ids, *c.ids);
    }
  }
  // A name in the reply longer than any the reader keeps is not the name sent, whatever it starts with.
  const std::string longest(kLongestMember, 'a');
  const std::vector<std::string_view> one{longest};
  const std::string same = "[{\"id\":5,\"username\":\"" + longest + "\"}]";
  const std::string longer = "[{\"id\":5,\"username\":\"" + longest + "a\"}]";
  EXPECT_TRUE(readCreatedIds(same, one));
  EXPECT_FALSE(readCreatedIds(longer, one));
}

// A lookup reply gives the records of the names asked, in order, when every record is whole.
TEST(BatchLookup, ReadsOnlyAListOfWholeRecords) {
  const std::vector<std::string> asked{"ana", "bob"};
  struct Case {
    std::string reply;
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> found;
  };
  const Case cases[] = {
      {R"([{"id":9,"username":"bob","email":"b@x.org","preferences":[]},{"id":3,"username":"zoe"}])",
       std::vector<std::pair<std::string, std::int64_t>>{{"bob", 9}}},
      {R"([])", std::vector<std::pair<std::string, std::int64_t>>{}},
      {R"([{"id":9}])", std::nullopt},
      {R"([{"id":0,"username":"bob"}])", std::nullopt},
      {R"([{"id":9,"username":"zoe","username":"bob"}])", std::nullopt},
      {R"([{"id":9,"username":"\udc00"}])", std::nullopt},
      {R"([{"id":1,"username":"ana"},{"id":2,"username":"bob"},{"id":3,"username":"cy"}])", std::nullopt},
      // One account per id, one live account per user name: a list that breaks either is not the site's.
      {R"([{"id":9,"username":"ana"},{"id":9,"username":"bob"}])", std::nullopt},
      {R"([{"id":9,"username":"bob"},{"id":10,"username":"bob"}])", std::nullopt},
      {R"([{"id":9,"username":"bob"},{"id":9,"username":"zoe"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const Result<std::vector<FoundAccountId>> found = readFoundAccounts(c.reply, asked);
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (!found) continue;
    std::vector<std::pair<std::string, std::int64_t>> pairs;
    for (const FoundAccountId& account : *found) pairs.emplace_back(account.username, account.id);
    EXPECT_EQ(pairs, *c.found);
  }
}

// The lookup settles each name; an account known to exist that it cannot see, or a service without
// the function, makes it untrustworthy, with the hint naming the function and the capabilities.
TEST(BatchLookup, FindsAccountsByUserNameAndDistrustsABlindLookup) {
  const std::string found = R"([{"id":9,"username":"ana","email":"a@x.org"},{"id":3,"username":"known"}])";
  struct Case {
    std::string name;
    std::function<FetchOutcome(int call)> answer;
    std::string witness;
    bool trusted;
    std::string hintPart;
    std::size_t calls = 1;
  };
  const auto always = [](FetchOutcome answer) { return [answer](int) { return answer; }; };
  const Case cases[] = {
      {"found and absent", always(reply(found)), "known", true, ""},
      {"no witness to check", always(reply(found)), "", true, ""},
      {"blind: the witness is not found", always(reply("[]")), "known", false, "moodle/user:viewalldetails"},
      {"function not in the service",
       always(reply(
           R"({"exception":"webservice_access_exception","errorcode":"accessexception","message":"Access control exception"})")),
       "known", false, "core_user_get_users_by_field"},
      // A lookup changes nothing: one that failed on its way is asked once more, and only once, whether
      // its reply was lost or it never left (a connection the site had just closed).
      {"reply lost once", [&](int call) { return call == 0 ? lostReply() : reply(found); }, "known", true, "", 2},
      {"reply lost twice", always(lostReply()), "known", false, "the next run looks them up again", 2},
      {"never sent once", [&](int call) { return call == 0 ? lostReply(Reach::neverSent) : reply(found); }, "known",
       true, "", 2},
      {"never sent twice", always(lostReply(Reach::neverSent)), "known", false, "the next run looks them up again", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> forms;
    FakeSite site;
    site.answer = [&](int call, const std::vector<std::string>&) {
      return std::optional<FetchOutcome>(c.answer(call));
    };
    const BatchClient client({"https://site.test/", kToken}, site);
    const std::vector<std::string> names{"ana", "bob"};
    const Result<LookupOutcome> lookup = client.lookup(names, c.witness);
    ASSERT_EQ(lookup.has_value(), c.trusted);
    ASSERT_EQ(site.forms.size(), c.calls);
    for (const std::string& form : site.forms) {
      EXPECT_EQ(form,
                lookupForm(kToken, c.witness.empty() ? names : std::vector<std::string>{"ana", "bob", c.witness}));
    }
    if (lookup) {
      EXPECT_EQ(lookup->ids, (std::vector<std::optional<std::int64_t>>{9, std::nullopt}));
    } else {
      std::string hints;
      for (const std::string& line : lookup.error().hints) hints += line + "\n";
      EXPECT_NE(hints.find(c.hintPart), std::string::npos) << hints;
      EXPECT_EQ(hints.find("may have created"), std::string::npos) << hints;
    }
  }
}

TEST(BatchLookup, FormAsksByUserNameOrAddress) {
  EXPECT_EQ(lookupForm("T", std::vector<std::string>{"ana", "o'b"}),
            "wstoken=T&wsfunction=core_user_get_users_by_field&moodlewsrestformat=json&field=username&values[0]=ana"
            "&values[1]=o%27b");
  EXPECT_EQ(lookupForm("T", std::vector<std::string>{"A+b@x.org"}, LookupField::email),
            "wstoken=T&wsfunction=core_user_get_users_by_field&moodlewsrestformat=json&field=email"
            "&values[0]=A%2Bb%40x.org");
}

// Only a refused value that the site did not name is one whose cause may be looked for: a message
// with the site's debugging information names it already, and another error code is no value's.
TEST(BatchCreate, TellsWhetherTheSiteNamedTheCauseOfARefusal) {
  struct Case {
    std::string reply;
    bool untold;
  };
  const Case cases[] = {
      {kRefusal, true},
      {R"j({"exception":"core\\exception\\invalid_parameter_exception","errorcode":"invalidparameter","message":"Invalid parameter value detected (Email address already exists: a@x.org)","debuginfo":"Email address already exists: a@x.org"})j",
       false},
      {R"({"exception":"dml_write_exception","errorcode":"dmlwriteexception","message":"Error writing to database"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeSite site;
    site.answer = [&](int, const std::vector<std::string>&) { return std::optional<FetchOutcome>(reply(c.reply)); };
    const BatchClient client({"https://site.test/", kToken}, site);
    const BatchOutcome outcome = client.create(accounts(1));
    ASSERT_EQ(outcome.accounts.at(0).outcome, Outcome::refused);
    EXPECT_EQ(outcome.accounts[0].causeUntold, c.untold);
  }
}

// The short names of an account's custom profile fields come with its record, as the site lists them
// (only those holding a value); a lookup by address keeps the holders of the addresses asked, several
// to one address where the site lets accounts share one.
TEST(BatchLookup, ReadsProfileFieldsAndTheHoldersOfAddresses) {
  const std::string record =
      R"([{"id":9,"username":"bob","email":"b@x.org","customfields":[{"type":"text","value":"cc","displayvalue":"cc",)"
      R"("name":"Cost","shortname":"costcentre"},{"type":"text","value":"v","name":"N","shortname":"note",)"
      R"("extra":{"shortname":"not-this"}}],"preferences":[{"name":"shortname","value":"x"}]}])";
  const Result<std::vector<FoundAccountId>> found = readFoundAccounts(record, std::vector<std::string>{"bob"});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().profileFields, (std::vector<std::string>{"costcentre", "note"}));

  const std::vector<std::string> asked{"a@x.org", "Zoe@X.org"};
  struct Case {
    std::string reply;
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> found;
  };
  const Case cases[] = {
      {R"([{"id":3,"username":"ann","email":"a@x.org"},{"id":4,"username":"ann2","email":"a@x.org"},)"
       R"({"id":5,"username":"zed","email":"zed@x.org"},{"id":6,"username":"hid"}])",
       std::vector<std::pair<std::string, std::int64_t>>{{"ann", 3}, {"ann2", 4}}},
      {R"([])", std::vector<std::pair<std::string, std::int64_t>>{}},
      {R"([{"id":3,"username":"ann","email":"a@x.org"},{"id":3,"username":"zoe","email":"Zoe@X.org"}])", std::nullopt},
      {R"([{"id":3,"email":"a@x.org"}])", std::nullopt},
      {R"({"id":3})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const Result<std::vector<FoundAccountId>> holders = readAccountsOfAddresses(c.reply, asked);
    ASSERT_EQ(holders.has_value(), c.found.has_value());
    if (!holders) continue;
    std::vector<std::pair<std::string, std::int64_t>> pairs;
    for (const FoundAccountId& account : *holders) pairs.emplace_back(account.username, account.id);
    EXPECT_EQ(pairs, *c.found);
  }
}

}  // namespace

namespace {

// An update's reply, read account by account: the warnings name the accounts left as they were; a
// reply that is not that list is no answer.
TEST(BatchUpdate, ReadsTheWarningsOfAnUpdatesReply) {
  struct Case {
    std::string reply;
    std::vector<std::pair<std::int64_t, std::string>> warnings;
    std::string fault;  // empty: read
  };
  const std::vector<Case> cases = {
      {R"({"warnings":[]})", {}, ""},
      {R"({"warnings":[{"item":"user","itemid":54282,"warningcode":"useremailduplicate","message":"Duplicate address"},)"
       R"({"item":"user","itemid":999999,"warningcode":"invaliduserid","message":"Invalid user ID"}]})",
       {{54282, "useremailduplicate"}, {999999, "invaliduserid"}},
       ""},
      {R"({"other":{"warnings":7},"warnings":[{"itemid":5,"warningcode":"x","extra":[1,{"a":2}]}]})", {{5, "x"}}, ""},
      {R"({})", {}, "The reply holds no list of warnings."},
      {R"([])", {}, "The reply is a list, not the update's answer."},
      {R"({"warnings":{}})", {}, "The reply's warnings are not a list."},
      {R"({"warnings":[{"warningcode":"x"}]})", {}, "A warning of the reply names no account."},
      {R"({"warnings":[{"itemid":"5"}]})", {}, "A warning of the reply names no usable id."},
      {R"({"warnings":[{"itemid":1},{"itemid":2},{"itemid":3}]})",
       {},
       "The reply holds more warnings than accounts were sent."},
      {R"({"warnings":[],"warnings":[]})", {}, "The reply names its warnings twice."},
      {R"({"warnings":[)", {}, "The reply is not valid JSON (byte 14)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const Result<std::vector<UpdateWarning>> read = readUpdateWarnings(c.reply, 2);
    if (!c.fault.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text, c.fault);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().text;
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const UpdateWarning& warning : *read) got.emplace_back(warning.itemid, warning.warningcode);
    EXPECT_EQ(got, c.warnings);
  }
  // The site's message is never shown; its code only when it is a plain word.
  EXPECT_EQ(updateWarningText("useremailduplicate"),
            "the site did not update the account: another account holds its e-mail address (letter case aside)");
  EXPECT_EQ(updateWarningText("somethingnew"), "the site did not update the account, with the warning somethingnew");
  EXPECT_EQ(updateWarningText("\x1b[31mred"),
            "the site did not update the account, with a warning that is not a plain word");
}

// The update's form: the id first, then the row's values that are not empty (the user name, which
// found the account, is not sent), the password only when asked, suspended as the row gives it.
TEST(BatchUpdate, SendsTheRowsValuesThatAreNotEmpty) {
  AccountDetails row{"Ann", "Lee", "ann@example.org", "ann", "Pw-1secret"};
  row.extra.fields.push_back({"city", "Oslo"});
  row.suspended = true;
  const std::vector<AccountDetails> rows{row};
  const std::vector<std::int64_t> ids{42};
  const std::string head = "wstoken=" + kToken + "&wsfunction=core_user_update_users&moodlewsrestformat=json";
  EXPECT_EQ(updateForm(kToken, rows, ids, UpdateFields::row),
            head +
                "&users[0][id]=42&users[0][firstname]=Ann&users[0][lastname]=Lee&users[0][email]=ann%40example.org"
                "&users[0][suspended]=1&users[0][city]=Oslo");
  EXPECT_EQ(updateForm(kToken, rows, ids, UpdateFields::rowWithPassword),
            head +
                "&users[0][id]=42&users[0][firstname]=Ann&users[0][lastname]=Lee&users[0][email]=ann%40example.org"
                "&users[0][password]=Pw-1secret&users[0][suspended]=1&users[0][city]=Oslo");
  EXPECT_EQ(updateForm(kToken, rows, ids, UpdateFields::suspensionOnly),
            head + "&users[0][id]=42&users[0][suspended]=1");
}

// How the site's answers to an update settle its accounts: warnings by account, a call refused whole
// or broken off by a weak password halved down to the account at fault ([10 11 12], [10], [11 12],
// [11], [12]), a lost reply unknown.
TEST(BatchUpdate, SettlesEachAccountAsTheSiteWroteIt) {
  const std::string weak =
      R"({"exception":"core\\exception\\invalid_response_exception","errorcode":"invalidresponse","message":"Invalid response value detected"})";
  struct Case {
    std::string name;
    std::function<FetchOutcome(const std::string& form)> site;
    std::vector<Outcome> outcomes;
    std::string reason;  // of ids 11's account
    int calls;
  };
  const auto holds = [](const std::string& form, const std::string& id) {
    return form.find("][id]=" + id + "&") != std::string::npos || form.ends_with("][id]=" + id);
  };
  const std::vector<Case> cases = {
      {"written",
       [](const std::string&) { return reply(R"({"warnings":[]})"); },
       {Outcome::updated, Outcome::updated, Outcome::updated},
       "",
       1},
      {"a warning for one",
       [](const std::string&) {
         return reply(R"({"warnings":[{"item":"user","itemid":11,"warningcode":"useremailduplicate","message":"x"}]})");
       },
       {Outcome::updated, Outcome::refused, Outcome::updated},
       "the site did not update the account: another account holds its e-mail address (letter case aside)",
       1},
      {"a weak password",
       [&](const std::string& form) { return holds(form, "11") ? reply(weak) : reply(R"({"warnings":[]})"); },
       {Outcome::updated, Outcome::refused, Outcome::updated},
       std::string(kWeakPasswordUpdate),
       4},
      {"refused whole for one",
       [&](const std::string& form) { return holds(form, "11") ? reply(kRefusal) : reply(R"({"warnings":[]})"); },
       {Outcome::updated, Outcome::refused, Outcome::updated},
       "Invalid parameter value detected",
       4},
      {"a warning for an id not sent",
       [](const std::string&) { return reply(R"({"warnings":[{"itemid":99,"warningcode":"invaliduserid"}]})"); },
       {Outcome::unknown, Outcome::unknown, Outcome::unknown},
       "Server returned unexpected response. A warning of the reply names an account that was not sent.",
       1},
      {"lost",
       [](const std::string&) { return lostReply(); },
       {Outcome::unknown, Outcome::unknown, Outcome::unknown},
       "Recv failure: Connection reset by peer",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Scripted final : Transport {
      std::function<FetchOutcome(const std::string&)> site;
      int calls = 0;
      FetchOutcome fetch(const std::string&, const std::string& form) override {
        ++calls;
        return site(form);
      }
    } transport;
    transport.site = c.site;
    const BatchClient client(SiteSettings{"https://site.test/", kToken}, transport);
    std::vector<AccountDetails> rows = accounts(3);
    rows[1].password = "abc";
    const std::vector<std::int64_t> ids{10, 11, 12};
    const BatchOutcome outcome = client.update(rows, ids, UpdateFields::rowWithPassword);
    std::vector<Outcome> got;
    for (const AccountResult& result : outcome.accounts) got.push_back(result.outcome);
    EXPECT_EQ(got, c.outcomes);
    EXPECT_TRUE(outcome.accounts[1].why.text.starts_with(c.reason)) << outcome.accounts[1].why.text;
    EXPECT_EQ(transport.calls, c.calls);
    for (const AccountResult& result : outcome.accounts) {
      if (result.outcome == Outcome::updated) {
        EXPECT_EQ(result.id, ids[result.index]);
      }
    }
  }
}

}  // namespace
