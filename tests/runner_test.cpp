// The run of many accounts in process: a fake site that keeps its own truth, a journal in memory and
// a sink that records what was shown, so that the policy that keeps an account from being created
// twice, or told wrongly, is tested without a process or a socket.
#include "bulk/runner.h"

#include "bulk/journal.h"
#include "bulk/ledger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kRefusal =
    R"({"exception":"core\\exception\\invalid_parameter_exception","errorcode":"invalidparameter","message":"Invalid parameter value detected"})";

const std::string kNotInService =
    R"({"exception":"webservice_access_exception","errorcode":"accessexception","message":"Access control exception"})";

FetchOutcome reply(std::string text) { return FetchResult{std::move(text), 200, "application/json", {}}; }

FetchOutcome lost() {
  FetchError error;
  error.fault = FetchFault::connectionBroke;
  error.clientText = "Recv failure: Connection reset by peer";
  error.reach = Reach::mayHaveReached;
  return std::unexpected(error);
}

// The values of `key[i]...=` in a form, in order.
std::vector<std::string> valuesOf(const std::string& form, const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> values;
  for (std::size_t i = 0;; ++i) {
    const std::string key = prefix + "[" + std::to_string(i) + "]" + suffix + "=";
    const std::size_t at = form.find(key);
    if (at == std::string::npos) return values;
    const std::size_t start = at + key.size();
    values.push_back(form.substr(start, form.find('&', start) - start));
  }
}

// What the fake site does with one call.
enum class Behaviour {
  answer,      // as a real site: one transaction, refused whole for any account it refuses
  lostAfter,   // runs the call, and its reply is lost
  lostBefore,  // its reply is lost before the site ran it
  page,        // answers 200 with a page instead of the web service's answer, having run nothing
  lostLate,    // its reply is lost and the site is still running it: it ends after the next lookup answers
};

// A site as the real ones behave: it refuses a call whole when any account is refused or its user
// name taken. Its behaviour per call comes from `behaviour`; lookups answer the truth unless blind
// (a token whose user may not read accounts finds none) or failing. Safe from several threads.
class FakeSite {
 public:
  std::set<std::string> refused;  // user names the site refuses for their values
  std::function<Behaviour(int call)> behaviour = [](int) { return Behaviour::answer; };
  bool blindLookup = false;
  bool failingLookup = false;
  bool lookupInService = true;  // whether the token's service holds the lookup function
  bool showEmails = true;       // whether a lookup by user name shows the accounts' e-mail addresses
  bool uniqueEmails = false;    // whether the site refuses an address another account holds, letter case aside
  // The short names of the site's custom profile fields: a field of another name, or of another letter
  // case, is dropped without a word, as the real sites do.
  std::set<std::string> profileFields;
  bool stringsInService = true;  // whether the token's service holds core_get_component_strings
  // Calls of this many accounts are held until a second one is in flight beside them (at most 10 s):
  // the halves of a refused call sent at once meet, halves sent one after the other do not.
  std::size_t meetAt = 0;

  // An account made before the run (last term's, or someone else's): user name and e-mail address.
  void holdBefore(const std::string& name, const std::string& email) {
    const std::lock_guard lock(mutex_);
    ids_[name] = nextId_++;
    emails_[name] = email;
    held_[name] = {};
  }

  // Passwords the site's policy refuses: an update holding one writes the call's other accounts and
  // answers invalidresponse, as the real sites do.
  std::set<std::string> weakPasswords;
  std::function<Behaviour(int call)> updateBehaviour = [](int) { return Behaviour::answer; };

  struct Held {
    std::string city;
    bool suspended = false;
    std::string password;
    int updates = 0;
  };
  std::optional<Held> heldOf(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    const auto at = held_.find(name);
    return at == held_.end() ? std::nullopt : std::optional(at->second);
  }
  int updateCalls() const {
    const std::lock_guard lock(mutex_);
    return updateCalls_;
  }

  FetchOutcome fetch(const std::string& form) {
    if (meetAt > 0 && valuesOf(form, "&users", "[username]").size() == meetAt) meet();
    const std::lock_guard lock(mutex_);
    if (form.find("wsfunction=core_user_get_users_by_field") != std::string::npos) {
      ++lookupCalls_;
      return lookup(form);
    }
    if (form.find("wsfunction=core_get_component_strings") != std::string::npos) {
      ++stringCalls_;
      if (!stringsInService) return reply(kNotInService);
      // The site has the sign-in methods manual and ldap, the language en and the theme boost.
      for (const std::string has : {"component=auth_manual&", "component=auth_ldap&", "component=theme_boost&",
                                    "component=langconfig&lang=en"}) {
        if (form.find(has) != std::string::npos) return reply(R"([{"stringid":"pluginname","string":"It"}])");
      }
      return reply(form.find("component=langconfig&") != std::string::npos ? kRefusal : "[]");
    }
    if (form.find("wsfunction=core_user_update_users") != std::string::npos) return update(form);
    ++createCalls_;
    // The real sites refuse the member whole in a creation.
    if (form.find("][suspended]=") != std::string::npos) return reply(kRefusal);
    const std::vector<std::string> names = valuesOf(form, "&users", "[username]");
    const std::vector<std::string> emails = valuesOf(form, "&users", "[email]");
    for (std::size_t i = 0; i < names.size() && i < emails.size(); ++i) {
      sent_[names[i]] = decoded(emails[i]);
      const std::string fields = "&users[" + std::to_string(i) + "][customfields]";
      const std::vector<std::string> types = valuesOf(form, fields, "[type]");
      const std::vector<std::string> values = valuesOf(form, fields, "[value]");
      std::vector<std::string>& kept = sentFields_[names[i]];
      kept.clear();
      for (std::size_t k = 0; k < types.size() && k < values.size(); ++k) {
        if (profileFields.contains(decoded(types[k])) && !values[k].empty()) kept.push_back(decoded(types[k]));
      }
    }
    const Behaviour what = behaviour(calls_++);
    if (what == Behaviour::lostBefore) return lost();
    if (what == Behaviour::lostLate) {
      late_.push_back(names);
      return lost();
    }
    if (what == Behaviour::page) return reply("<html><body>Notice</body></html>");
    const std::optional<std::string> created = run(names);
    if (what == Behaviour::lostAfter) return lost();
    return reply(created.value_or(kRefusal));
  }

  std::optional<std::int64_t> idOf(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    const auto at = ids_.find(name);
    return at == ids_.end() ? std::nullopt : std::optional(at->second);
  }
  int createCalls() const {
    const std::lock_guard lock(mutex_);
    return createCalls_;
  }
  int lookupCalls() const {
    const std::lock_guard lock(mutex_);
    return lookupCalls_;
  }
  int addressLookups() const {
    const std::lock_guard lock(mutex_);
    return addressLookups_;
  }
  int stringCalls() const {
    const std::lock_guard lock(mutex_);
    return stringCalls_;
  }
  // Whether every call held to meet another met one.
  bool allMet() const {
    const std::lock_guard lock(meetMutex_);
    return allMet_;
  }
  int mostCreations() const {
    const std::lock_guard lock(mutex_);
    int most = 0;
    for (const auto& [name, count] : creations_) most = std::max(most, count);
    return most;
  }

 private:
  // Runs one call as one transaction: the list of the accounts it created, or none when refused.
  std::optional<std::string> run(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      if (refused.contains(name) || ids_.contains(name)) return std::nullopt;
    }
    if (uniqueEmails) {
      std::set<std::string> addresses;
      for (const auto& [name, email] : emails_) addresses.insert(lowered(email));
      for (const std::string& name : names) {
        if (!addresses.insert(lowered(sent_[name])).second) return std::nullopt;
      }
    }
    std::string list = "[";
    for (const std::string& name : names) {
      ++creations_[name];
      ids_[name] = nextId_++;
      emails_[name] = sent_[name];
      fields_[name] = sentFields_[name];
      held_[name] = {};
      list += (list.size() > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(ids_[name]) +
              R"(,"username":")" + name + "\"}";
    }
    return list + "]";
  }

  // The value of `key` in a form, when it is there.
  static std::optional<std::string> valueOf(const std::string& form, const std::string& key) {
    const std::size_t at = form.find("&" + key + "=");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + key.size() + 2;
    return decoded(form.substr(start, form.find('&', start) - start));
  }

  static std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  // Each account on its own, as the real sites write them: a warning leaves that one as it was.
  FetchOutcome update(const std::string& form) {
    const Behaviour what = updateBehaviour(updateCalls_++);
    if (what == Behaviour::lostBefore) return lost();
    std::string warnings;
    bool weak = false;
    for (std::size_t i = 0;; ++i) {
      const std::string user = "users[" + std::to_string(i) + "]";
      const std::optional<std::string> idText = valueOf(form, user + "[id]");
      if (!idText) break;
      const std::int64_t id = std::stoll(*idText);
      const auto named = std::find_if(ids_.begin(), ids_.end(), [&](const auto& held) { return held.second == id; });
      const auto warn = [&](const std::string& code) {
        warnings += (warnings.empty() ? "" : ",") + std::string(R"({"item":"user","itemid":)") + *idText +
                    R"(,"warningcode":")" + code + R"(","message":"<b>raw</b>"})";
      };
      if (named == ids_.end()) {
        warn("invaliduserid");
        continue;
      }
      const std::string& name = named->first;
      const std::optional<std::string> email = valueOf(form, user + "[email]");
      const bool taken = email && std::any_of(emails_.begin(), emails_.end(), [&](const auto& other) {
                           return other.first != name && lowered(other.second) == lowered(*email);
                         });
      if (taken) {
        warn("useremailduplicate");
        continue;
      }
      const std::optional<std::string> password = valueOf(form, user + "[password]");
      if (password && weakPasswords.contains(*password)) {
        weak = true;
        continue;
      }
      Held& held = held_[name];
      ++held.updates;
      if (email) emails_[name] = *email;
      if (const auto city = valueOf(form, user + "[city]")) held.city = *city;
      if (const auto suspended = valueOf(form, user + "[suspended]")) held.suspended = *suspended == "1";
      if (password) held.password = *password;
    }
    if (what == Behaviour::lostAfter) return lost();
    if (weak) {
      return reply(
          R"({"exception":"core\\exception\\invalid_response_exception","errorcode":"invalidresponse","message":"Invalid response value detected"})");
    }
    return reply(R"({"warnings":[)" + warnings + "]}");
  }

  FetchOutcome lookup(const std::string& form) {
    FetchOutcome answer = answerLookup(form);
    for (const std::vector<std::string>& names : std::exchange(late_, {})) (void)run(names);
    return answer;
  }

  static std::string decoded(const std::string& value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%' && i + 2 < value.size()) {
        text += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        text += value[i];
      }
    }
    return text;
  }

  std::string entry(const std::string& name, bool withEmail) const {
    std::string text = R"({"id":)" + std::to_string(ids_.at(name)) + R"(,"username":")" + name + "\"";
    if (withEmail) text += R"(,"email":")" + emails_.at(name) + "\"";
    if (const auto held = fields_.find(name); held != fields_.end() && !held->second.empty()) {
      text += R"(,"customfields":[)";
      for (std::size_t k = 0; k < held->second.size(); ++k) {
        text +=
            (k > 0 ? "," : "") + std::string(R"({"type":"text","value":"v","shortname":")") + held->second[k] + "\"}";
      }
      text += "]";
    }
    return text + "}";
  }

  FetchOutcome answerLookup(const std::string& form) {
    if (failingLookup) return lost();
    if (!lookupInService) return reply(kNotInService);
    std::string list = "[";
    if (!blindLookup && form.find("&field=email") != std::string::npos) {
      ++addressLookups_;
      // As the real sites: an address matches only as it is stored, letter case and all.
      for (const std::string& address : valuesOf(form, "&values", "")) {
        for (const auto& [name, email] : emails_) {
          if (email == decoded(address)) list += (list.size() > 1 ? "," : "") + entry(name, true);
        }
      }
      return reply(list + "]");
    }
    if (!blindLookup) {
      for (const std::string& name : valuesOf(form, "&values", "")) {
        if (ids_.contains(name)) list += (list.size() > 1 ? "," : "") + entry(name, showEmails);
      }
    }
    return reply(list + "]");
  }

  void meet() {
    std::unique_lock lock(meetMutex_);
    ++arrived_;
    met_.notify_all();
    const int pair = (arrived_ + 1) / 2;
    if (!met_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= 2 * pair; })) allMet_ = false;
  }

  mutable std::mutex meetMutex_;
  std::condition_variable met_;
  int arrived_ = 0;
  bool allMet_ = true;
  mutable std::mutex mutex_;
  int calls_ = 0;
  int createCalls_ = 0, lookupCalls_ = 0, addressLookups_ = 0, stringCalls_ = 0;
  std::int64_t nextId_ = 100;
  std::map<std::string, std::int64_t> ids_;
  std::map<std::string, int> creations_;
  std::map<std::string, std::string> emails_;  // of every account held
  std::map<std::string, std::string> sent_;    // the e-mail address each user name was last sent with
  std::map<std::string, std::vector<std::string>> fields_, sentFields_;  // the profile fields held, and kept of a call
  std::map<std::string, Held> held_;
  int updateCalls_ = 0;
  std::vector<std::vector<std::string>> late_;
};

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(FakeSite& site) : site_(site) {}
  FetchOutcome fetch(const std::string&, const std::string& form) override { return site_.fetch(form); }

 private:
  FakeSite& site_;
};

class FakeCalls final : public SiteCalls {
 public:
  explicit FakeCalls(FakeSite& site) : site_(site) {}
  std::unique_ptr<Transport> transport() override { return std::make_unique<FakeTransport>(site_); }

 private:
  FakeSite& site_;
};

// A journal in memory that can die as a killed run does: after `appendsLeft` writes nothing more is
// kept, and the last write may be cut short.
class DyingStore final : public JournalStore {
 public:
  DyingStore(std::string& text, int appendsLeft, bool cutLast) : text_(text), left_(appendsLeft), cut_(cutLast) {}
  Result<void> readLines(const LineReader& line) override {
    MemoryJournalStore copy(text_);
    Result<void> read = copy.readLines(line);
    text_ = copy.text();
    return read;
  }
  Result<void> append(const std::string& lines) override {
    const std::lock_guard lock(mutex_);
    if (left_ == 0) return fail("killed");
    if (--left_ == 0 && cut_) {
      text_ += lines.substr(0, lines.size() / 2);
      return fail("killed");
    }
    text_ += lines;
    return {};
  }
  const std::string& name() const override { return name_; }
  std::string snapshot() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string& text_;
  int left_;
  bool cut_;
  std::string name_ = "(memory)";
};

struct Shown {
  std::string username;
  Standing standing;
  std::int64_t id;
  std::string reason;
  std::vector<std::string> hints;
  bool suspensionDue = false;
};

// What the journal text says of each user name, replayed as a second run would read it.
std::map<std::string, std::pair<std::string, std::int64_t>> journalled(const std::string& text) {
  std::map<std::string, std::pair<std::string, std::int64_t>> last;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    const nlohmann::json line = nlohmann::json::parse(text.substr(start, end - start));
    start = end + 1;
    if (line.contains("sending")) {
      for (const auto& name : line["sending"]) last[name] = {"unknown", 0};
    } else if (line.contains("updating")) {
      for (const auto& account : line["updating"]) last[account["username"]] = {"updating", account["id"]};
    } else {
      last[line["username"]] = {line["outcome"], line.value("id", std::int64_t{0})};
    }
  }
  return last;
}

// Records each line shown, checking first that the journal already says as much.
class CheckingSink final : public OutcomeSink {
 public:
  explicit CheckingSink(const DyingStore& journal) : journal_(journal) {}
  bool show(const AccountLine& line) override {
    const auto said = journalled(journal_.snapshot());
    const auto at = said.find(std::string(line.username));
    if (at == said.end()) {
      ADD_FAILURE() << line.username << " shown " << standingName(line.standing) << " before it was journalled";
    } else if (line.standing == Standing::created || line.standing == Standing::exists ||
               line.standing == Standing::updated) {
      EXPECT_EQ(at->second, std::make_pair(std::string(standingName(line.standing)), line.id)) << line.username;
    } else if (line.standing == Standing::skipped) {
      EXPECT_TRUE(at->second.first == "created" || at->second.first == "exists" || at->second.first == "updated")
          << line.username;
      EXPECT_EQ(at->second.second, line.id) << line.username;
    } else {
      EXPECT_EQ(at->second.first, standingName(line.standing)) << line.username;
    }
    shown.push_back({std::string(line.username), line.standing, line.id, line.why ? line.why->text : "",
                     line.why ? line.why->hints : std::vector<std::string>{}, line.suspensionDue});
    return true;
  }
  bool show(const AccountStepsLine&) override { return true; }
  std::vector<Shown> shown;

 private:
  const DyingStore& journal_;
};

std::vector<AccountDetails> accounts(int count) {
  std::vector<AccountDetails> list;
  for (int i = 0; i < count; ++i) {
    const std::string name = "u" + std::to_string(i);
    list.push_back(AccountDetails{"F", "L", name + "@example.org", name, ""});
  }
  return list;
}

struct RunResult {
  std::vector<Shown> shown;
  Counts counts;
  std::optional<Failure> stopped;
  std::vector<Failure> notices;
};

// One run of `list` against `site` on the journal held in `journal`.
RunResult runOnce(FakeSite& site, std::string& journal, const std::vector<AccountDetails>& list,
                  RunnerOptions options = {3, 2}, int appendsLeft = -1, bool cutLast = false) {
  auto store = std::make_unique<DyingStore>(journal, appendsLeft, cutLast);
  CheckingSink sink(*store);
  Result<std::unique_ptr<Journal>> opened = Journal::open(std::move(store));
  if (!opened) {
    ADD_FAILURE() << opened.error().text;
    return {};
  }
  RunStop stop;
  Ledger ledger(**opened, sink, stop, list.size());
  FakeCalls calls(site);
  std::vector<Failure> notices;
  runAccounts(RunnerParts{SiteSettings{"https://site.test/", kToken}, calls, **opened, ledger, stop, nullptr, nullptr,
                          [&](const Failure& why) { notices.push_back(why); }},
              options, [&](const AccountSink& account) -> Result<void> {
                for (std::size_t i = 0; i < list.size(); ++i) {
                  AccountDetails copy = list[i];
                  if (!account(i + 2, copy)) break;
                }
                return {};
              });
  return {sink.shown, ledger.counts(), stop.failure(), notices};
}

std::map<std::string, Standing> standings(const RunResult& run) {
  std::map<std::string, Standing> all;
  for (const Shown& line : run.shown) {
    EXPECT_FALSE(all.contains(line.username)) << "two lines for " << line.username;
    all[line.username] = line.standing;
  }
  return all;
}

TEST(Runner, SettlesEachAccountAsTheSiteDecidedIt) {
  struct Case {
    std::string name;
    std::set<std::string> refused;
    std::function<Behaviour(int)> behaviour;
    bool blindLookup;
    std::map<std::string, Standing> expected;  // the rest: created
  };
  const auto always = [](Behaviour b) { return [b](int) { return b; }; };
  const auto first = [](Behaviour b) { return [b](int call) { return call == 0 ? b : Behaviour::answer; }; };
  const std::vector<Case> cases = {
      {"a refused call is halved down to the refused accounts",
       {"u1", "u4"},
       always(Behaviour::answer),
       false,
       {{"u1", Standing::refused}, {"u4", Standing::refused}}},
      {"a reply lost after the site acted is looked up", {}, first(Behaviour::lostAfter), false, {}},
      {"a reply lost before the site acted is looked up and sent again", {}, first(Behaviour::lostBefore), false, {}},
      {"a blind lookup leaves a lost call's accounts unknown",
       {},
       first(Behaviour::lostAfter),
       true,
       {{"u0", Standing::unknown}, {"u1", Standing::unknown}, {"u2", Standing::unknown}}},
      {"a call still running when it was looked up is found by the second look",
       {},
       first(Behaviour::lostLate),
       false,
       {}},
      {"a reply lost again when sent again is looked up once more",
       {},
       [](int call) { return call == 0 || call == 2 ? Behaviour::lostBefore : Behaviour::answer; },
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    site.refused = c.refused;
    site.behaviour = c.behaviour;
    site.blindLookup = c.blindLookup;
    std::string journal;
    const RunResult run = runOnce(site, journal, accounts(6), {3, 1});
    const std::map<std::string, Standing> got = standings(run);
    ASSERT_EQ(got.size(), 6u);
    for (const auto& [name, standing] : got) {
      const auto expected = c.expected.find(name);
      EXPECT_EQ(standing, expected == c.expected.end() ? Standing::created : expected->second) << name;
    }
    EXPECT_EQ(site.mostCreations(), 1);
  }
}

// An account of the row's user name found after a lost reply is the row's only with the row's e-mail
// address (letter case aside): one the site shows with another address is another person's, refused
// with its id; one whose address the site hides is nobody's for sure, and stays unknown.
TEST(Runner, TellsAnotherPersonsAccountFromTheRowsOwn) {
  struct Case {
    std::string name;
    bool showEmails;
    std::string othersEmail;  // of the account that holds u1 before the run; empty: none
    Standing u1;
    std::string reason;
    Standing others = Standing::created;  // u0 and u2, which the lost call held beside u1
  };
  const std::vector<Case> cases = {
      {"shown, another's", true, "someone@else.org", Standing::refused,
       "the site holds the user name u1 as another person's account (id 100), whose e-mail address is not this "
       "row's"},
      {"shown, the row's own but for its letter case", true, "U1@Example.ORG", Standing::created, ""},
      {"not shown, the row's own", false, "", Standing::unknown,
       "the site holds the user name u1 (id 101) but does not show its e-mail address to the token's user, so "
       "whose account it is cannot be told",
       Standing::unknown},
      {"not shown, another's", false, "someone@else.org", Standing::unknown,
       "the site holds the user name u1 (id 100) but does not show its e-mail address to the token's user, so "
       "whose account it is cannot be told"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    site.showEmails = c.showEmails;
    if (!c.othersEmail.empty()) site.holdBefore("u1", c.othersEmail);
    site.behaviour = [](int call) { return call == 0 ? Behaviour::lostAfter : Behaviour::answer; };
    std::string journal;
    const RunResult run = runOnce(site, journal, accounts(3), {3, 1});
    const std::map<std::string, Standing> got = standings(run);
    EXPECT_EQ(got.at("u0"), c.others);
    EXPECT_EQ(got.at("u2"), c.others);
    EXPECT_EQ(got.at("u1"), c.u1);
    for (const Shown& line : run.shown) {
      if (line.username == "u1") {
        EXPECT_EQ(line.reason, c.reason);
      }
    }
    EXPECT_EQ(journalled(journal).at("u1").first, standingName(c.u1));
  }
}

// A file run again over accounts the site already holds. The site refuses a call holding one whole;
// one lookup of the call's user names tells which it holds, and the rest go again in one call, so
// that such a call costs a lookup and a call more, not a halving down to single accounts. Without a
// lookup to trust, the call is halved as before, and the refused account says what a lookup would
// have told. Ten accounts in calls of five: u7, in the second call, is on the site before the run.
TEST(Runner, TellsTheAccountsTheSiteAlreadyHolds) {
  struct Case {
    std::string name;
    ExistingAccounts mode;
    std::string heldEmail;  // of the account that holds u7 before the run
    std::function<void(FakeSite&)> site;
    Standing u7;
    std::string reason;  // u7's, when it has one
    std::string hint;    // the start of one of u7's hints; empty: none expected
    int creates, lookups;
  };
  const auto asIs = [](FakeSite&) {};
  const std::string anothers =
      "the site holds the user name u7 as another person's account (id 100), whose "
      "e-mail address is not this row's";
  const std::string unseen = "If the site refused it because it already holds this account";
  const std::vector<Case> cases = {
      {"the row's own, skipped", ExistingAccounts::skip, "U7@Example.ORG", asIs, Standing::exists, "", "", 3, 1},
      {"the row's own, refused", ExistingAccounts::refuse, "u7@example.org", asIs, Standing::refused,
       "the site already holds this account (id 100), with the row's user name and e-mail address, and the run was "
       "asked to refuse such accounts",
       "A run that skips", 3, 1},
      {"another person's, skipping", ExistingAccounts::skip, "someone@else.org", asIs, Standing::refused, anothers, "",
       3, 1},
      {"another person's, refusing", ExistingAccounts::refuse, "someone@else.org", asIs, Standing::refused, anothers,
       "", 3, 1},
      {"its address hidden", ExistingAccounts::skip, "u7@example.org", [](FakeSite& s) { s.showEmails = false; },
       Standing::unknown,
       "the site holds the user name u7 (id 100) but does not show its e-mail address to the token's user, so whose "
       "account it is cannot be told",
       "Allow the token's user moodle/site:viewuseridentity", 3, 1},
      {"beside an account refused for its values", ExistingAccounts::skip, "u7@example.org",
       [](FakeSite& s) { s.refused = {"u6"}; }, Standing::exists, "", "", 7, 2},
      // Halved: [u5 u6] created, [u7 u8 u9] refused, [u7] refused, [u8 u9] created.
      {"no lookup in the token's service", ExistingAccounts::skip, "u7@example.org",
       [](FakeSite& s) { s.lookupInService = false; }, Standing::refused, "Invalid parameter value detected", unseen, 6,
       1},
      {"a lookup that fails, asked twice", ExistingAccounts::skip, "u7@example.org",
       [](FakeSite& s) { s.failingLookup = true; }, Standing::refused, "Invalid parameter value detected", unseen, 6,
       2},
      {"a lookup that cannot see u0, created first", ExistingAccounts::skip, "u7@example.org",
       [](FakeSite& s) { s.blindLookup = true; }, Standing::refused, "Invalid parameter value detected", unseen, 6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    site.holdBefore("u7", c.heldEmail);
    c.site(site);
    std::string journal;
    const RunnerOptions options{5, 1, c.mode};
    const RunResult run = runOnce(site, journal, accounts(10), options);
    const std::map<std::string, Standing> got = standings(run);
    ASSERT_EQ(got.size(), 10u);
    for (const auto& [name, standing] : got) {
      EXPECT_EQ(standing, name == "u7"                  ? c.u7
                          : site.refused.contains(name) ? Standing::refused
                                                        : Standing::created)
          << name;
    }
    for (const Shown& line : run.shown) {
      if (line.username != "u7") continue;
      EXPECT_EQ(line.id, c.u7 == Standing::exists ? 100 : 0);
      EXPECT_TRUE(line.reason.starts_with(c.reason)) << line.reason;
      const bool hinted = std::any_of(line.hints.begin(), line.hints.end(),
                                      [&](const std::string& hint) { return hint.starts_with(c.hint); });
      EXPECT_TRUE(c.hint.empty() || hinted) << c.hint;
      if (c.hint != unseen) {
        for (const std::string& hint : line.hints) EXPECT_FALSE(hint.starts_with(unseen)) << hint;
      }
    }
    EXPECT_EQ(run.counts.exists, c.u7 == Standing::exists ? 1u : 0u);
    EXPECT_EQ(site.createCalls(), c.creates);
    EXPECT_EQ(site.lookupCalls(), c.lookups);
    EXPECT_EQ(journalled(journal).at("u7").first, standingName(c.u7));
    EXPECT_EQ(site.mostCreations(), 1);
    if (c.u7 != Standing::exists) continue;
    // The journal's exists settles the account: the next run skips it, with its id, and sends only
    // the refused accounts again.
    const RunResult again = runOnce(site, journal, accounts(10), options);
    for (const Shown& line : again.shown) {
      EXPECT_EQ(line.standing, site.refused.contains(line.username) ? Standing::refused : Standing::skipped)
          << line.username;
      if (line.username == "u7") {
        EXPECT_EQ(line.id, 100);
      }
    }
    EXPECT_EQ(site.createCalls(), c.creates + (site.refused.empty() ? 0 : 1));
  }
}

// A refusal the site does not explain is looked into once the calls are done: one lookup of every
// such account's e-mail address (as written and in lower case: the site matches an address only as it
// stores it) names the account holding it; the characters of a user name that a site takes only with
// extended characters allowed are named from the row alone. Six accounts in calls of three.
TEST(Runner, NamesWhatTheSiteHoldsOrTheRowTellsOfARefusal) {
  struct Case {
    std::string name;
    std::function<void(FakeSite&, std::vector<AccountDetails>&)> setUp;
    std::map<std::string, std::string> reasons;  // of the refused accounts; the rest: created
    std::string hint;                            // the start of a hint of each refused account
    int addressLookups;
    int stringCalls = 0;  // questions of whether the site has a value
  };
  const std::string generic = "Invalid parameter value detected";
  const std::vector<Case> cases = {
      {"two taken addresses, one of them in capitals, in one lookup",
       [](FakeSite& s, std::vector<AccountDetails>& list) {
         s.holdBefore("zoe", "zoe@example.org");
         s.holdBefore("max", "max@example.org");
         list[1].email = "zoe@example.org";
         list[4].email = "MAX@Example.org";
       },
       {{"u1", generic + ": the site holds its e-mail address zoe@example.org already, as the account id 100 (user "
                         "name zoe)"},
        {"u4", generic + ": the site holds its e-mail address MAX@Example.org already, as the account id 101 (user "
                         "name max)"}},
       "A site that does not let accounts share an e-mail address",
       1},
      {"an address stored in another letter case is not found",
       [](FakeSite& s, std::vector<AccountDetails>& list) {
         s.holdBefore("zoe", "Zoe@Example.org");
         list[1].email = "zoe@example.org";
       },
       {{"u1", generic}},
       "The site refused one of the account's values",
       1},
      {"the address of an account of the same file, created first",
       [](FakeSite&, std::vector<AccountDetails>& list) { list[5].email = "u0@example.org"; },
       {{"u5", generic + ": the site holds its e-mail address u0@example.org already, as the account id 100 (user "
                         "name u0)"}},
       "A site that does not let accounts share an e-mail address",
       1},
      {"no lookup in the token's service",
       [](FakeSite& s, std::vector<AccountDetails>& list) {
         s.holdBefore("zoe", "zoe@example.org");
         s.lookupInService = false;
         list[1].email = "zoe@example.org";
       },
       {{"u1", generic}},
       "If the site refused it because another account holds its e-mail address, a lookup by that address",
       0},
      {"characters of extended user names",
       [](FakeSite& s, std::vector<AccountDetails>& list) {
         list[2].username = "o'brien+x'";
         s.refused = {"o%27brien%2Bx%27"};
       },
       {{"o'brien+x'", generic + ": the user name holds '+, which a site takes only with \"Allow extended characters "
                                 "in usernames\" on (Site administration > Security > Site security settings)"}},
       "The site refused one of the account's values",
       1},
      {"a language and a sign-in method the site lacks, each asked once",
       [](FakeSite& s, std::vector<AccountDetails>& list) {
         list[1].extra.fields = {{"auth", "ldap"}, {"lang", "xx"}};
         list[4].extra.fields = {{"auth", "nosuchauth"}, {"lang", "xx"}, {"theme", "boost"}};
         s.refused = {"u1", "u4"};
       },
       {{"u1", generic + ": the site has no language pack xx installed"},
        {"u4", generic + ": the site has no sign-in method nosuchauth (no plugin auth_nosuchauth); the site has no "
                         "language pack xx installed"}},
       "The site refused one of the account's values",
       1,
       4},
      {"without the function that tells, a hint of what it would have told",
       [](FakeSite& s, std::vector<AccountDetails>& list) {
         list[1].extra.fields = {{"lang", "xx"}};
         s.refused = {"u1"};
         s.stringsInService = false;
       },
       {{"u1", generic}},
       "With core_get_component_strings in the token's service",
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    site.uniqueEmails = true;
    std::vector<AccountDetails> list = accounts(6);
    c.setUp(site, list);
    std::string journal;
    // One call at a time: which of two accounts sharing an address is created first is then the file's order.
    const RunResult run = runOnce(site, journal, list, {3, 1});
    std::map<std::string, std::string> reasons;
    for (const Shown& line : run.shown) {
      if (line.standing == Standing::created) continue;
      EXPECT_EQ(line.standing, Standing::refused) << line.username;
      reasons[line.username] = line.reason;
      EXPECT_TRUE(std::any_of(line.hints.begin(), line.hints.end(), [&](const std::string& hint) {
        return hint.starts_with(c.hint);
      })) << line.username;
      EXPECT_EQ(journalled(journal).at(line.username).first, "refused");
    }
    EXPECT_EQ(reasons, c.reasons);
    EXPECT_EQ(run.shown.size(), 6u);
    EXPECT_EQ(site.addressLookups(), c.addressLookups);
    EXPECT_EQ(site.stringCalls(), c.stringCalls);
    EXPECT_EQ(site.mostCreations(), 1);
  }
}

// The site drops a custom profile field it does not have, or has in another letter case, without a
// word, and no function lists its fields: the first call that creates accounts with profile fields is
// sent alone and its accounts looked up once; a field that did not come back stops the run there. Nine
// accounts in calls of three; the site has costcentre.
TEST(Runner, StopsAfterTheFirstCallWhoseProfileFieldsTheSiteDropped) {
  struct Case {
    std::string name;
    std::string field;  // the short name the rows from `from` on carry
    std::size_t from;   // the first row (from 0) with the field
    bool lookupInService;
    std::size_t created;  // accounts created; the rest not sent
    std::string stopped;  // the run's failure; empty: none
    bool notice;
    int lookups;
  };
  const std::vector<Case> cases = {
      {"a field the site has: one lookup, and the run goes on", "costcentre", 0, true, 9, "", false, 1},
      {"an unknown short name", "nosuchfield", 0, true, 3,
       "the site dropped the custom profile field profile_field_nosuchfield: it created the accounts of rows 2, 3, 4 "
       "without it, and the rest of the file was not sent",
       false, 1},
      {"the short name in another letter case", "CostCentre", 0, true, 3,
       "the site dropped the custom profile field profile_field_CostCentre: it created the accounts of rows 2, 3, 4 "
       "without it, and the rest of the file was not sent",
       false, 1},
      {"the first call with the field is the second", "nosuchfield", 4, true, 6,
       "the site dropped the custom profile field profile_field_nosuchfield: it created the accounts of rows 6, 7 "
       "without it, and the rest of the file was not sent",
       false, 1},
      {"no lookup to tell: a notice, and the run goes on", "nosuchfield", 0, false, 9, "", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    site.profileFields = {"costcentre"};
    site.lookupInService = c.lookupInService;
    std::vector<AccountDetails> list = accounts(9);
    for (std::size_t i = c.from; i < list.size(); ++i)
      list[i].extra.customFields = {{c.field, "CC-" + std::to_string(i)}};
    std::string journal;
    const RunResult run = runOnce(site, journal, list, {3, 2});
    EXPECT_EQ(run.counts.created, c.created);
    EXPECT_EQ(run.shown.size(), c.created);
    EXPECT_EQ(run.stopped ? run.stopped->text : "", c.stopped);
    EXPECT_EQ(run.notices.size(), c.notice ? 1u : 0u);
    if (!run.notices.empty()) {
      EXPECT_TRUE(
          run.notices[0].text.starts_with("whether the site kept the accounts' custom profile fields cannot "
                                          "be told"))
          << run.notices[0].text;
    }
    EXPECT_EQ(site.lookupCalls(), c.lookups);
    EXPECT_EQ(site.mostCreations(), 1);
  }
}

// The cost of a file run again: a call of 20 accounts, three of them on the site before the run,
// costs one lookup and one call more with the lookup, and a split down to each of the three without
// it.
TEST(Runner, ACallHoldingAccountsTheSiteHoldsCostsOneLookupAndOneCallMore) {
  for (const bool lookup : {true, false}) {
    SCOPED_TRACE(lookup ? "with the lookup" : "without it");
    FakeSite site;
    site.lookupInService = lookup;
    for (const std::string name : {"u2", "u9", "u15"}) site.holdBefore(name, name + "@example.org");
    std::string journal;
    const RunResult run = runOnce(site, journal, accounts(20), {20, 1});
    EXPECT_EQ(run.counts.created, 17u);
    EXPECT_EQ(run.counts.exists, lookup ? 3u : 0u);
    EXPECT_EQ(run.counts.refused, lookup ? 0u : 3u);
    EXPECT_EQ(site.lookupCalls(), 1);
    // Split in four (R: refused): 20 R; 0-4 R (0, 1, 2 R, 3-4), 5-9 R (5, 6, 7, 8-9 R: 8, 9 R), 10-14,
    // 15-19 R (15 R, 16, 17, 18-19).
    EXPECT_EQ(site.createCalls(), lookup ? 2 : 19);
  }
}

// Once the calls of a run meet accounts the site holds, often enough, each later call is looked up
// before it is sent: a call holding one costs a lookup and a call, not a refused call, a lookup and
// a call. Calls that met none leave the run sending as it did.
TEST(Runner, LooksCallsUpFirstOnceTheyOftenHoldAccountsTheSiteHas) {
  struct Case {
    std::string name;
    std::size_t accounts;
    std::vector<std::string> held;
    int creates, lookups;
  };
  const std::vector<Case> cases = {
      // The first call is refused, looked up and sent again; the four after it are looked up first.
      {"every call holds one", 20, {"u0", "u5", "u9", "u13", "u17"}, 2 + 4, 1 + 4},
      {"only the last call holds one", 20, {"u17"}, 4 + 2, 1},
      // Calls 2 to 5 are looked up first, and find nothing: from the sixth on, one in five calls held
      // one, and the rest are sent as they are.
      {"only the first of ten calls holds one", 40, {"u1"}, 2 + 9, 1 + 4},
      {"none", 20, {}, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    for (const std::string& name : c.held) site.holdBefore(name, name + "@example.org");
    std::string journal;
    const RunResult run = runOnce(site, journal, accounts(c.accounts), {4, 1});
    EXPECT_EQ(run.counts.exists, c.held.size());
    EXPECT_EQ(run.counts.created, c.accounts - c.held.size());
    EXPECT_EQ(site.createCalls(), c.creates);
    EXPECT_EQ(site.lookupCalls(), c.lookups);
  }
}

// The pieces of a refused call go out at once on the run's free workers, not one after the other:
// each piece of [u0 u1 u2 u3] (u1 and u3 refused) is held by the site until another is in flight too.
// Each account still goes once into a call that can create it, and the refused ones get the site's
// reason.
TEST(Runner, SendsThePiecesOfARefusedCallAtOnce) {
  FakeSite site;
  site.lookupInService = false;
  site.refused = {"u1", "u3"};
  site.meetAt = 2;
  std::string journal;
  const RunResult run = runOnce(site, journal, accounts(4), {4, 2});
  EXPECT_TRUE(site.allMet());
  const std::map<std::string, Standing> got = standings(run);
  EXPECT_EQ(
      got,
      (std::map<std::string, Standing>{
          {"u0", Standing::created}, {"u1", Standing::refused}, {"u2", Standing::created}, {"u3", Standing::refused}}));
  // [u0..u3], then each alone.
  EXPECT_EQ(site.createCalls(), 5);
  EXPECT_EQ(site.mostCreations(), 1);
}

// What a first run leaves unknown, a second run on the same journal settles by looking it up: found
// accounts are skipped with the site's id, and nothing is sent twice.
TEST(Runner, ASecondRunSettlesWhatTheFirstLeftUnknown) {
  FakeSite site;
  site.behaviour = [](int call) { return call == 0 ? Behaviour::lostAfter : Behaviour::answer; };
  site.blindLookup = true;
  std::string journal;
  const RunResult first = runOnce(site, journal, accounts(6), {3, 1});
  EXPECT_EQ(first.counts.unknown, 3u);
  site.blindLookup = false;
  const RunResult second = runOnce(site, journal, accounts(6), {3, 1});
  for (const auto& [name, standing] : standings(second)) EXPECT_EQ(standing, Standing::skipped) << name;
  for (const Shown& line : second.shown) EXPECT_EQ(line.id, site.idOf(line.username).value_or(-1));
}

// A run killed between any two journal writes (the last one cut short or not) and run again leaves
// every account on the site exactly once, and the second run says so.
TEST(Runner, ARunKilledBetweenJournalLinesIsFinishedByTheNext) {
  const std::vector<AccountDetails> list = accounts(9);
  for (int appends = 0; appends < 14; ++appends) {
    for (const bool cut : {false, true}) {
      SCOPED_TRACE("killed after " + std::to_string(appends) + " writes" + (cut ? ", the last cut short" : ""));
      FakeSite site;
      site.refused = {"u4"};
      std::string journal;
      (void)runOnce(site, journal, list, {2, 2}, appends, cut);
      const RunResult second = runOnce(site, journal, list);
      for (const auto& [name, standing] : standings(second)) {
        if (name == "u4") {
          EXPECT_EQ(standing, Standing::refused);
        } else {
          EXPECT_TRUE(standing == Standing::created || standing == Standing::skipped) << name;
          EXPECT_TRUE(site.idOf(name).has_value()) << name;
        }
      }
      EXPECT_EQ(second.counts.total, list.size());
      EXPECT_EQ(site.mostCreations(), 1);
    }
  }
}

// Over many generated sites (lost replies before and after acting, pages, refused accounts, accounts
// held before the run, the row's own or another person's, blind, failing and missing lookups, hidden
// addresses, journals that die mid-run), each first run followed by a second on the same journal:
// every line shown was journalled first (the sink checks it), no account is shown created, skipped
// or exists that the site does not hold with that id, nor another person's, none refused that it
// holds but those held before the run, only those held before exist, a run that only updates creates
// none, and no user name is created twice.
TEST(Runner, NeverTellsMoreThanTheJournalNorAnythingUntrue) {
  std::mt19937 random(20261221);
  for (int scenario = 0; scenario < 150; ++scenario) {
    SCOPED_TRACE("scenario " + std::to_string(scenario));
    const int count = 1 + static_cast<int>(random() % 30);
    constexpr ExistingAccounts kModes[] = {ExistingAccounts::skip, ExistingAccounts::refuse, ExistingAccounts::update,
                                           ExistingAccounts::updateOnly};
    const RunnerOptions options{1 + random() % 6, 1 + random() % 4, kModes[random() % 4]};
    FakeSite site;
    std::set<std::string> rowsOwn, anothers;  // held before the run
    for (int i = 0; i < count; ++i) {
      const std::string name = "u" + std::to_string(i);
      const unsigned roll = random() % 20;
      if (roll < 2) site.refused.insert(name);
      if (roll == 2) rowsOwn.insert(name), site.holdBefore(name, name + "@Example.org");
      if (roll == 3) anothers.insert(name), site.holdBefore(name, "someone." + name + "@example.net");
    }
    site.lookupInService = random() % 8 != 0;
    site.showEmails = random() % 8 != 0;
    std::vector<Behaviour> behaviours;
    for (int i = 0; i < 200; ++i) {
      const unsigned roll = random() % 20;
      behaviours.push_back(roll < 13   ? Behaviour::answer
                           : roll < 15 ? Behaviour::lostAfter
                           : roll < 17 ? Behaviour::lostBefore
                           : roll < 19 ? Behaviour::lostLate
                                       : Behaviour::page);
    }
    site.behaviour = [behaviours](int call) {
      return call < static_cast<int>(behaviours.size()) ? behaviours[static_cast<std::size_t>(call)]
                                                        : Behaviour::answer;
    };
    site.blindLookup = random() % 8 == 0;
    site.failingLookup = random() % 8 == 0;
    const int appendsLeft = random() % 3 == 0 ? static_cast<int>(random() % 12) : -1;
    std::string journal;
    const std::vector<AccountDetails> list = accounts(count);
    for (int runNumber = 0; runNumber < 2; ++runNumber) {
      const RunResult run = runOnce(site, journal, list, options, runNumber == 0 ? appendsLeft : -1, random() % 2 == 0);
      for (const Shown& line : run.shown) {
        const std::optional<std::int64_t> id = site.idOf(line.username);
        const bool held = rowsOwn.contains(line.username) || anothers.contains(line.username);
        if (line.standing == Standing::created || line.standing == Standing::skipped ||
            line.standing == Standing::exists || line.standing == Standing::updated) {
          EXPECT_EQ(id, std::optional(line.id)) << line.username << " shown " << standingName(line.standing);
          EXPECT_FALSE(anothers.contains(line.username)) << line.username << " is another person's";
        } else if (line.standing == Standing::refused && !held) {
          EXPECT_FALSE(id.has_value()) << line.username << " refused but on the site: " << line.reason;
        }
        if (line.standing == Standing::exists) {
          EXPECT_TRUE(rowsOwn.contains(line.username)) << line.username << " exists but was not held before";
          EXPECT_EQ(options.existing, ExistingAccounts::skip);
        }
        if (line.standing == Standing::created) {
          EXPECT_NE(options.existing, ExistingAccounts::updateOnly) << line.username;
        }
      }
      EXPECT_LE(site.mostCreations(), 1);
    }
  }
}

// Rows of `count` accounts that each give a city, "c-" and the user name.
std::vector<AccountDetails> withCities(int count) {
  std::vector<AccountDetails> list = accounts(count);
  for (AccountDetails& account : list) account.extra.fields.push_back({"city", "c-" + account.username});
  return list;
}

// A run that updates the accounts the site holds. Ten rows in calls of five; u7 and u8 are on the
// site before the run, the rows' own unless a case says otherwise. The site writes an update account
// by account: a warning leaves that one account as it was, and a password its policy refuses breaks
// the reply off after the others were written, which the run halves down to that account.
TEST(Runner, UpdatesTheAccountsTheSiteHolds) {
  struct Case {
    std::string name;
    RunnerOptions options;
    std::function<void(FakeSite&, std::vector<AccountDetails>&)> setUp;
    std::map<std::string, Standing> expected;  // the rest: created (updated for u7 and u8)
    std::map<std::string, std::string> reasons;
    int creates;
    std::set<std::string> written;  // of u7 and u8, those whose city the site now holds
  };
  const auto asIs = [](FakeSite&, std::vector<AccountDetails>&) {};
  const RunnerOptions update{5, 2, ExistingAccounts::update};
  const RunnerOptions updateOnly{5, 2, ExistingAccounts::updateOnly};
  const RunnerOptions withPasswords{5, 2, ExistingAccounts::update, true};
  std::map<std::string, Standing> onlyHeld;
  std::map<std::string, std::string> noneToUpdate;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "u" + std::to_string(i);
    if (i != 7 && i != 8) onlyHeld[name] = Standing::refused, noneToUpdate[name] = std::string(kNoAccountToUpdate);
  }
  const std::vector<Case> cases = {
      // [u0..u4] created; [u5..u9] refused, looked up, [u5 u6 u9] created.
      {"found after a refused create call, updated", update, asIs, {}, {}, 3, {"u7", "u8"}},
      {"update-only looks up first and creates nothing", updateOnly, asIs, onlyHeld, noneToUpdate, 0, {"u7", "u8"}},
      {"another person's account is refused naming its id",
       update,
       [](FakeSite&, std::vector<AccountDetails>& rows) { rows[8].email = "someone@else.org"; },
       {{"u8", Standing::refused}},
       {{"u8",
         "the site holds the user name u8 as another person's account (id 101), whose e-mail address is not this "
         "row's"}},
       3,
       {"u7"}},
      {"an address another account holds is refused by account, the other written",
       update,
       [](FakeSite& site, std::vector<AccountDetails>& rows) {
         site.holdBefore("x", "taken@example.org");
         rows[8].email = "TAKEN@example.org";
       },
       // u8 is looked up and found with another address: another person's.
       {{"u8", Standing::refused}},
       {},
       3,
       {"u7"}},
      {"a weak password is isolated, the others written",
       withPasswords,
       [](FakeSite& site, std::vector<AccountDetails>& rows) {
         rows[7].password = "Strong-1pass";
         rows[8].password = "abc";
         site.weakPasswords = {"abc"};
       },
       {{"u8", Standing::refused}},
       {{"u8", std::string(kWeakPasswordUpdate)}},
       3,
       {"u7"}},
      {"without --update-passwords no password is sent",
       update,
       [](FakeSite& site, std::vector<AccountDetails>& rows) {
         rows[8].password = "abc";
         site.weakPasswords = {"abc"};
       },
       {},
       {},
       3,
       {"u7", "u8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    site.holdBefore("u7", "u7@example.org");
    site.holdBefore("u8", "u8@example.org");
    std::vector<AccountDetails> rows = withCities(10);
    c.setUp(site, rows);
    std::string journal;
    const RunResult run = runOnce(site, journal, rows, c.options);
    const std::map<std::string, Standing> got = standings(run);
    ASSERT_EQ(got.size(), 10u);
    for (const auto& [name, standing] : got) {
      const auto expected = c.expected.find(name);
      const Standing otherwise = name == "u7" || name == "u8" ? Standing::updated : Standing::created;
      EXPECT_EQ(standing, expected == c.expected.end() ? otherwise : expected->second) << name;
    }
    for (const Shown& line : run.shown) {
      if (const auto reason = c.reasons.find(line.username); reason != c.reasons.end()) {
        EXPECT_EQ(line.reason, reason->second) << line.username;
      }
      if (line.standing == Standing::updated) {
        EXPECT_EQ(line.id, site.idOf(line.username).value_or(-1));
      }
    }
    for (const std::string name : {"u7", "u8"}) {
      EXPECT_EQ(site.heldOf(name)->city, c.written.contains(name) ? "c-" + name : "") << name;
    }
    const bool passwords = c.options.updatePasswords;
    EXPECT_EQ(site.heldOf("u7")->password, passwords ? "Strong-1pass" : "");
    EXPECT_EQ(site.createCalls(), c.creates);
    EXPECT_LE(site.mostCreations(), 1);
    // The journal's updated settles the account: the next run skips it, with its id.
    const RunResult again = runOnce(site, journal, rows, c.options);
    for (const Shown& line : again.shown) {
      if (got.at(line.username) == Standing::updated) {
        EXPECT_EQ(line.standing, Standing::skipped) << line.username;
      }
    }
    for (const std::string name : {"u7", "u8"}) EXPECT_LE(site.heldOf(name)->updates, 2) << name;
  }
}

// Without a lookup, a run that only updates cannot tell which rows the site holds: it stops, saying
// the lookup is needed, and creates nothing.
TEST(Runner, AnUpdateOnlyRunNeedsTheLookup) {
  FakeSite site;
  site.lookupInService = false;
  site.holdBefore("u1", "u1@example.org");
  std::string journal;
  const RunResult run = runOnce(site, journal, withCities(4), {2, 1, ExistingAccounts::updateOnly});
  ASSERT_TRUE(run.stopped);
  EXPECT_TRUE(run.stopped->text.starts_with(
      "The run was asked to update accounts only, which needs the lookup of each row's user name "
      "(core_user_get_users_by_field): The lookup of the accounts to update was refused"))
      << run.stopped->text;
  EXPECT_EQ(site.createCalls(), 0);
  EXPECT_EQ(site.updateCalls(), 0);
  EXPECT_EQ(run.counts.notSent, 4u);
}

// An update whose reply was lost is left unknown and journalled due with its id; the next run sends it
// again without a lookup (an update is repeatable), and the one after skips it.
TEST(Runner, SendsAnUpdateWhoseReplyWasLostAgainInTheNextRun) {
  for (const Behaviour lost : {Behaviour::lostAfter, Behaviour::lostBefore}) {
    FakeSite site;
    site.holdBefore("u1", "u1@example.org");
    site.updateBehaviour = [lost](int call) { return call == 0 ? lost : Behaviour::answer; };
    std::string journal;
    const std::vector<AccountDetails> rows = withCities(3);
    const RunnerOptions options{3, 1, ExistingAccounts::update};
    EXPECT_EQ(standings(runOnce(site, journal, rows, options)).at("u1"), Standing::unknown);
    EXPECT_EQ(journalled(journal).at("u1"), std::make_pair(std::string("unknown"), std::int64_t{100}));
    const int lookups = site.lookupCalls();
    EXPECT_EQ(standings(runOnce(site, journal, rows, options)).at("u1"), Standing::updated);
    EXPECT_EQ(site.lookupCalls(), lookups);
    EXPECT_EQ(site.heldOf("u1")->city, "c-u1");
    EXPECT_EQ(standings(runOnce(site, journal, rows, options)).at("u1"), Standing::skipped);
    EXPECT_EQ(site.heldOf("u1")->updates, lost == Behaviour::lostAfter ? 2 : 1);
  }
}

// A new account its row asks to be suspended is created (the creation refuses the member), then
// suspended by an update; until then it is journalled created and not yet suspended, and shown so when
// the suspension fails, for the next run to finish. An existing account's suspension is part of its
// update.
TEST(Runner, SuspendsTheAccountsTheRowsAskToBeSuspended) {
  struct Case {
    std::string name;
    std::function<Behaviour(int)> updates;
    bool dueAfterFirst;
    std::function<Behaviour(int)> creates = [](int) { return Behaviour::answer; };
  };
  const std::vector<Case> cases = {
      {"suspended at once", [](int) { return Behaviour::answer; }, false},
      // [u0 u1 u2] refused (u2 is held), [u0 u1] created and its reply lost: the lookup finds them.
      {"the creation's reply lost", [](int) { return Behaviour::answer; }, false,
       [](int call) { return call == 1 ? Behaviour::lostAfter : Behaviour::answer; }},
      // The first run's two updates: u2's, and u0's suspension.
      {"the suspension's reply lost", [](int call) { return call < 2 ? Behaviour::lostBefore : Behaviour::answer; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    site.holdBefore("u2", "u2@example.org");
    site.updateBehaviour = c.updates;
    site.behaviour = c.creates;
    std::vector<AccountDetails> rows = accounts(3);
    rows[0].suspended = true;
    rows[1].suspended = false;
    rows[2].suspended = true;
    std::string journal;
    const RunnerOptions options{3, 1, ExistingAccounts::update};
    const RunResult first = runOnce(site, journal, rows, options);
    const std::map<std::string, Standing> got = standings(first);
    EXPECT_EQ(got.at("u0"), Standing::created);
    EXPECT_EQ(got.at("u1"), Standing::created);
    for (const Shown& line : first.shown) {
      EXPECT_EQ(line.suspensionDue, c.dueAfterFirst && line.username == "u0") << line.username;
    }
    EXPECT_EQ(site.heldOf("u0")->suspended, !c.dueAfterFirst);
    EXPECT_FALSE(site.heldOf("u1")->suspended);
    EXPECT_EQ(first.counts.notSuspended, c.dueAfterFirst ? 1u : 0u);
    EXPECT_NE(journal.find(R"({"username":"u0","outcome":"created","id":101,"suspended":false)"), std::string::npos);
    const RunResult second = runOnce(site, journal, rows, options);
    EXPECT_EQ(standings(second).at("u0"), c.dueAfterFirst ? Standing::updated : Standing::skipped);
    EXPECT_TRUE(site.heldOf("u0")->suspended);
    EXPECT_TRUE(site.heldOf("u2")->suspended);
    EXPECT_EQ(site.mostCreations(), 1);
  }
}

// A run that updates, killed between any two journal writes and run again, leaves every account on
// the site once, the held ones updated and the suspended ones suspended, and sends no update more than
// once beyond the one whose reply the kill lost.
TEST(Runner, AnUpdatingRunKilledBetweenJournalLinesIsFinishedByTheNext) {
  for (const ExistingAccounts mode : {ExistingAccounts::update, ExistingAccounts::updateOnly}) {
    for (int appends = 0; appends < 12; ++appends) {
      SCOPED_TRACE("killed after " + std::to_string(appends) + " writes");
      FakeSite site;
      for (const std::string name : {"u1", "u4", "u5"}) site.holdBefore(name, name + "@example.org");
      std::vector<AccountDetails> rows = withCities(6);
      rows[0].suspended = rows[4].suspended = true;
      std::string journal;
      const RunnerOptions options{2, 2, mode};
      (void)runOnce(site, journal, rows, options, appends, appends % 2 == 0);
      const RunResult second = runOnce(site, journal, rows, options);
      for (const auto& [name, standing] : standings(second)) {
        const bool held = name == "u1" || name == "u4" || name == "u5";
        if (!held && mode == ExistingAccounts::updateOnly) {
          EXPECT_EQ(standing, Standing::refused) << name;
          continue;
        }
        EXPECT_TRUE(standing == Standing::created || standing == Standing::skipped || standing == Standing::updated)
            << name << " " << standingName(standing);
        if (held) {
          EXPECT_EQ(site.heldOf(name)->city, "c-" + name) << name;
        }
        EXPECT_LE(site.heldOf(name)->updates, 2) << name;
      }
      if (mode == ExistingAccounts::update) {
        EXPECT_TRUE(site.heldOf("u0")->suspended);
      }
      EXPECT_TRUE(site.heldOf("u4")->suspended);
      EXPECT_LE(site.mostCreations(), 1);
    }
  }
}

}  // namespace