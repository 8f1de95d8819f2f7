#include "site/memberships.h"

#include "site/fetch_failure.h"
#include "site/hints.h"
#include "site/http/url.h"
#include "site/query.h"
#include "site/reply.h"
#include "site/reply_json.h"
#include "site/request.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <utility>

namespace {

using rapidjson::SizeType;

// Error codes of refusals that every call of the run would get alike: the token, the service, a
// capability of the token's role, or the site. Unlike a creation's, a membership call's
// invalidrecord, invalidrecordunknown and invaliduser name a record of the call that does not exist
// (an account or a group deleted since), which is one entry's fault.
constexpr std::string_view kRefusalsOfEveryMembership[] = {
    "invalidtoken", "accessexception", "nopermissions", "sitemaintenance", "servicenotavailable", "webservicesdisabled",
};

bool refusesEveryMembership(std::string_view errorcode) {
  return std::find(std::begin(kRefusalsOfEveryMembership), std::end(kRefusalsOfEveryMembership), errorcode) !=
         std::end(kRefusalsOfEveryMembership);
}

// What the token's role needs for each function, as measured on 4.5 and 5.0.
std::string_view capabilityHint(MembershipKind kind);

// What a refusal every call would meet means for the membership function's calls: the hints of an
// account's creation name core_user_create_users and its capability, not these.
std::vector<std::string> everyCallHints(MembershipKind kind, std::string_view code, const InputNames& names) {
  std::vector<std::string> hints;
  if (code == "invalidtoken") hints.push_back(hint::invalidToken(names));
  if (code == "accessexception") {
    hints.emplace_back(hint::kNotInService);
    hints.push_back("1. The token's service does not hold " + std::string(membershipFunction(kind)) +
                    ": External services, the service's \"Functions\" link, \"Add functions\".");
    for (const std::string_view cause : {hint::kNotInServiceUser, hint::kNotInServiceAddress,
                                         hint::kNotInServiceExpired, hint::kNotInServiceUserAddress}) {
      hints.emplace_back(cause);
    }
  }
  if (code == "nopermissions" || code == "accessexception") hints.emplace_back(capabilityHint(kind));
  return hints;
}

std::string_view capabilityHint(MembershipKind kind) {
  switch (kind) {
    case MembershipKind::enrol:
      return "Enrolling needs enrol_manual_enrol_users in the token's service, and enrol/manual:enrol and "
             "moodle/role:assign in the token's role, the role given listed under its \"Allow role assignments\".";
    case MembershipKind::group:
      return "Adding group members needs core_group_add_group_members in the token's service, and "
             "moodle/course:managegroups in the token's role.";
    case MembershipKind::cohort:
      return "Adding cohort members needs core_cohort_add_cohort_members in the token's service, and "
             "moodle/cohort:assign (or moodle/cohort:manage) in the token's role.";
    case MembershipKind::role:
      return "Assigning roles needs core_role_assign_roles in the token's service, and moodle/role:assign in the "
             "token's role, each role given listed under its \"Allow role assignments\".";
  }
  return {};
}

void appendEntry(std::string& form, std::string_view list, std::size_t i, std::string_view member,
                 std::string_view value) {
  form += '&';
  form += list;
  form += '[' + std::to_string(i) + "][";
  form += member;
  form += "]=";
  form += value;
}

bool isCodeWord(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The code as it may be shown: a plain word of the site's own, or nothing.
std::string shownCode(std::string_view code) {
  return isCodeWord(code) && code.size() <= kLongestWarningCode ? " (" + std::string(code) + ")" : std::string();
}

// Reads `{"warnings":[{"warningcode":"3","message":".."},...]}`, keeping each warning's (bounded) code.
class CohortWarningsReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CohortWarningsReader> {
 public:
  explicit CohortWarningsReader(std::size_t most) : most_(most) {}
  std::vector<std::string> codes;
  bool listed = false;
  std::string fault;

  bool Null() { return scalar(); }
  bool Bool(bool) { return scalar(); }
  bool RawNumber(const char*, SizeType, bool) { return scalar(); }
  bool String(const char* text, SizeType length, bool) {
    if (holdsLoneSurrogate(std::string_view(text, length))) return shape("The reply is not valid JSON.");
    if (depth_ == 3 && member_ == Member::warningcode) {
      current_.assign(text, std::min<std::size_t>(length, kLongestWarningCode + 1));
      coded_ = true;
    }
    return scalar();
  }
  bool StartObject() {
    if (depth_ == 0 && opened_) return shape("The reply is not the call's answer.");
    if (depth_ == 1 && member_ == Member::warnings) return shape("The reply's warnings are not a list.");
    if (depth_ == 2 && inWarnings_) {
      if (codes.size() == most_) return shape("The reply holds more warnings than members were sent.");
      current_.clear();
      coded_ = false;
    }
    opened_ = true;
    member_ = Member::other;
    return ++depth_ <= kDeepest || shape("The reply nests too deep.");
  }
  bool Key(const char* text, SizeType length, bool) {
    const std::string_view name(text, length);
    if (holdsLoneSurrogate(name)) return shape("The reply is not valid JSON.");
    member_ = depth_ == 1 && name == "warnings"      ? Member::warnings
              : depth_ == 3 && name == "warningcode" ? Member::warningcode
                                                     : Member::other;
    return true;
  }
  bool EndObject(SizeType) {
    if (--depth_ == 2 && inWarnings_) {
      if (!coded_) return shape("A warning of the reply has no code.");
      codes.push_back(std::move(current_));
    }
    member_ = Member::other;
    return true;
  }
  bool StartArray() {
    if (depth_ == 0) return shape("The reply is a list, not the call's answer.");
    if (depth_ == 1 && member_ == Member::warnings) {
      if (listed) return shape("The reply names its warnings twice.");
      listed = inWarnings_ = true;
    } else if (depth_ == 2 && inWarnings_) {
      return shape("The warnings' list holds a list, not a warning.");
    }
    member_ = Member::other;
    return ++depth_ <= kDeepest || shape("The reply nests too deep.");
  }
  bool EndArray(SizeType) {
    if (--depth_ == 1) inWarnings_ = false;
    member_ = Member::other;
    return true;
  }

 private:
  enum class Member { other, warnings, warningcode };
  static constexpr std::size_t kDeepest = 8;
  std::size_t most_;
  std::size_t depth_ = 0;
  bool opened_ = false, inWarnings_ = false, coded_ = false;
  Member member_ = Member::other;
  std::string current_;

  bool scalar() {
    if (depth_ == 0) return shape("The reply is not the call's answer.");
    if (depth_ == 1 && member_ == Member::warnings) return shape("The reply's warnings are not a list.");
    if (depth_ == 2 && inWarnings_) return shape("The warnings' list holds a value that is not a warning.");
    member_ = Member::other;
    return true;
  }
  bool shape(std::string why) {
    fault = std::move(why);
    return false;
  }
};

// The reply without the blanks around it.
std::string_view withoutBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

const std::string kMembershipsLost =
    "The site may have made these memberships: sent again, each of these calls gets the same answer and leaves "
    "one membership, so they are sent again (by the next run, when this one does not).";

}  // namespace

std::string_view membershipFunction(MembershipKind kind) {
  switch (kind) {
    case MembershipKind::enrol:
      return kEnrolFunction;
    case MembershipKind::group:
      return kGroupFunction;
    case MembershipKind::cohort:
      return kCohortFunction;
    case MembershipKind::role:
      return kRoleFunction;
  }
  return {};
}

std::string membershipForm(std::string_view token, MembershipKind kind, std::span<const Membership> entries) {
  std::string form = "wstoken=";
  form += token;
  form += "&wsfunction=";
  form += membershipFunction(kind);
  form += "&moodlewsrestformat=json";
  const auto number = [](std::int64_t value) { return std::to_string(value); };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Membership& m = entries[i];
    switch (kind) {
      case MembershipKind::enrol:
        appendEntry(form, "enrolments", i, "roleid", number(m.roleId));
        appendEntry(form, "enrolments", i, "userid", number(m.userId));
        appendEntry(form, "enrolments", i, "courseid", number(m.courseId));
        if (m.timeStart != 0) appendEntry(form, "enrolments", i, "timestart", number(m.timeStart));
        if (m.timeEnd != 0) appendEntry(form, "enrolments", i, "timeend", number(m.timeEnd));
        if (m.suspended) appendEntry(form, "enrolments", i, "suspend", "1");
        break;
      case MembershipKind::group:
        appendEntry(form, "members", i, "groupid", number(m.groupId));
        appendEntry(form, "members", i, "userid", number(m.userId));
        break;
      case MembershipKind::cohort:
        appendEntry(form, "members", i, "cohorttype][type", "id");
        appendEntry(form, "members", i, "cohorttype][value", number(m.cohortId));
        appendEntry(form, "members", i, "usertype][type", "id");
        appendEntry(form, "members", i, "usertype][value", number(m.userId));
        break;
      case MembershipKind::role:
        appendEntry(form, "assignments", i, "roleid", number(m.roleId));
        appendEntry(form, "assignments", i, "userid", number(m.userId));
        appendEntry(form, "assignments", i, "contextlevel", m.categoryId == 0 ? "system" : "coursecat");
        appendEntry(form, "assignments", i, "instanceid", number(m.categoryId));
        break;
    }
  }
  return form;
}

Result<std::vector<std::string>> readCohortWarnings(std::string_view reply, std::size_t most) {
  if (reply.find('\0') != std::string_view::npos) return fail("The reply holds a NUL byte.");
  CohortWarningsReader reader(most);
  rapidjson::MemoryStream stream(reply.data(), reply.size());
  rapidjson::Reader json;
  const rapidjson::ParseResult result = json.Parse<kReplyParseFlags>(stream, reader);
  if (!result) {
    if (!reader.fault.empty()) return fail(reader.fault);
    return fail("The reply is not valid JSON (byte " + std::to_string(result.Offset() + 1) + ").");
  }
  if (!reader.listed) return fail("The reply holds no list of warnings.");
  return std::move(reader.codes);
}

std::string membershipRefusalText(MembershipKind kind, std::string_view errorcode) {
  const std::string code = shownCode(errorcode);
  // Measured on 4.5 and 5.0 with the site's debugging off; the causes that share a code cannot be told
  // apart by anything the site says.
  if (errorcode.empty()) {
    return "the site broke off the call with an error of its own, without an error code (on 4.5, an account id it "
           "does not hold); its message is not shown";
  }
  if (errorcode == "invalidrecord" || errorcode == "invalidrecordunknown" || errorcode == "invaliduser" ||
      errorcode == "codingerror") {
    return "the site holds no record the entry names: the account (deleted since it was made?)" +
           std::string(kind == MembershipKind::group ? " or the group" : "") + code;
  }
  switch (kind) {
    case MembershipKind::enrol:
      if (errorcode == "invalidparameter") return "the site holds no course of that id" + code;
      if (errorcode == "wsnoinstance") {
        return "the course has no manual enrolment method, or it is disabled (the course's Participants > Enrolment "
               "methods)" +
               code;
      }
      if (errorcode == "wsusercannotassign") {
        return "the token's user may not give this role in the course: its role lacks moodle/role:assign, or this "
               "role is not in its \"Allow role assignments\", is not a course role, or no role has that id" +
               code;
      }
      if (errorcode == "requireloginerror") {
        return "the token's user may not enter the course: it is hidden (moodle/course:viewhiddencourses), or the "
               "token's role lacks moodle/course:view" +
               code;
      }
      break;
    case MembershipKind::group:
      if (errorcode == "invalidparameter") return "the account is not enrolled in the group's course" + code;
      if (errorcode == "errorcoursecontextnotvalid") {
        return "the token's user may not enter the group's course: it is hidden "
               "(moodle/course:viewhiddencourses), or the token's role lacks moodle/course:view" +
               code;
      }
      break;
    case MembershipKind::cohort:
      break;
    case MembershipKind::role:
      if (errorcode == "invalidparameter") {
        return "the site would not assign the role there: no role has that id, the role cannot be assigned at that "
               "level (system or category), it is not in the token's role's \"Allow role assignments\", or no "
               "category has that id" +
               code;
      }
      break;
  }
  return "the site refused it" +
         (code.empty() ? std::string(", with an error code that is not a plain word") : ", with the error code" + code);
}

std::string cohortWarningText(std::string_view warningcode) {
  // Measured on 4.5 and 5.0: "2" names a cohort or an account the site does not hold, "1" a kind of
  // member it does not take (never sent: cohorts and accounts go by id).
  if (warningcode == "2") return "the site holds no such cohort or account (deleted since the run began?) (2)";
  if (warningcode == "1") return "the site does not take a member named this way (1)";
  return "the site did not add the member, with the warning" +
         (shownCode(warningcode).empty() ? std::string(" code that is not a plain word") : shownCode(warningcode));
}

MembershipClient::MembershipClient(SiteSettings settings, Transport& transport,
                                   std::shared_ptr<const SecretMasks> runSecrets, std::shared_ptr<RunEndpoint> endpoint)
    : token_(std::move(settings.token)),
      runSecrets_(std::move(runSecrets)),
      runEndpoint_(std::move(endpoint)),
      names_(settings.names),
      transport_(&transport),
      target_(serviceTarget(std::move(settings.baseUrl), token_, names_)) {
  if (!runSecrets_) {
    runSecrets_ = std::make_shared<const SecretMasks>(std::vector<std::string>{token_, target_.baseUrlPassword});
  }
}

// The entries of one call, and what is known of them.
struct MembershipClient::Part {
  MembershipKind kind;
  std::span<const Membership> all;
  std::vector<std::size_t> indexes;
  bool firstCall = false;  // sent even once the run stops: the call the caller asked for
  const MembershipHooks& hooks;
  MembershipsOutcome& outcome;
};

namespace {

void settleAll(std::span<const std::size_t> indexes, MembershipsOutcome& outcome, const MembershipHooks& hooks,
               MembershipOutcome state, const Failure& why) {
  for (const std::size_t i : indexes) {
    MembershipResult& result = outcome.entries[i];
    result.outcome = state;
    result.why = why;
    hooks.settled(result);
  }
}

}  // namespace

MembershipsOutcome MembershipClient::send(MembershipKind kind, std::span<const Membership> entries,
                                          const MembershipHooks& hooks, bool part) const {
  MembershipsOutcome outcome;
  outcome.entries.resize(entries.size());
  std::vector<std::size_t> indexes(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) outcome.entries[i].index = indexes[i] = i;
  if (entries.empty()) return outcome;
  sendPart(Part{kind, entries, std::move(indexes), !part, hooks, outcome});
  return outcome;
}

void MembershipClient::sendPart(const Part& part) const {
  MembershipsOutcome& outcome = part.outcome;
  if (!outcome.runStopped && !outcome.functionStopped && !part.firstCall && part.hooks.stopping()) {
    outcome.runStopped = Failure{"The run stopped before the call was sent", {}};
  }
  if (!outcome.runStopped && target_.unusable) outcome.runStopped = *target_.unusable;
  if (!outcome.runStopped && !outcome.functionStopped && !part.hooks.sending(part.indexes)) {
    outcome.runStopped = Failure{"The call could not be recorded before it was sent, so it was not sent", {}};
  }
  if (outcome.runStopped || outcome.functionStopped) {
    return settleAll(part.indexes, outcome, part.hooks, MembershipOutcome::notSent,
                     outcome.runStopped ? *outcome.runStopped : *outcome.functionStopped);
  }

  std::vector<Membership> entries;
  entries.reserve(part.indexes.size());
  for (const std::size_t i : part.indexes) entries.push_back(part.all[i]);
  const SecretMasks& masks = *runSecrets_;
  FetchOutcome reply = fetchCall(*transport_, target_, runEndpoint_.get(), membershipForm(token_, part.kind, entries));
  if (reply) {
    if (part.kind == MembershipKind::cohort) return settleCohort(part, *reply);
    return settleReply(part, *reply);
  }
  FetchError error = std::move(reply.error());
  error.contentType = masks.siteText.apply(error.contentType);
  error.refusedTarget = masks.siteText.apply(error.refusedTarget);
  Failure why = maskedFailure(fetchFailure(error, names_, target_.plainHttp), masks.ownText);
  if (error.reach == Reach::mayHaveReached) {
    why.hints.push_back(kMembershipsLost);
    return settleAll(part.indexes, outcome, part.hooks, MembershipOutcome::unknown, why);
  }
  // Nothing reached the site, and the same would befall every call.
  outcome.runStopped = why;
  settleAll(part.indexes, outcome, part.hooks, MembershipOutcome::notSent, why);
}

// The reply of an enrolment, group or role call: `null` when the whole call was written, an exception
// when none of it was.
void MembershipClient::settleReply(const Part& part, const FetchResult& reply) const {
  const std::string_view text = withoutBlanks(reply.text);
  MembershipsOutcome& outcome = part.outcome;
  // A cohort call answers its warnings, never null.
  if (reply.status == 200 && text == "null" && part.kind != MembershipKind::cohort) {
    return settleAll(part.indexes, outcome, part.hooks, MembershipOutcome::done, {});
  }
  const ExceptionReply exception = text.starts_with('{') ? readExceptionReply(text) : ExceptionReply{};
  if (exception.hasException) {
    const std::optional<SiteError> error = siteError(exception);
    const std::string code = error ? error->errorcode : std::string();
    if (refusesEveryMembership(code)) {
      Failure why{"The site refused the call to " + std::string(membershipFunction(part.kind)) + shownCode(code) +
                      ", as it would every such call",
                  {}};
      const std::string message = exceptionMessage(reply.text, exception);
      if (!message.empty()) why.text += ": " + runSecrets_->siteText.apply(message);
      why.hints = everyCallHints(part.kind, code, names_);
      why = maskedFailure(std::move(why), runSecrets_->ownText);
      outcome.functionStopped = why;
      return settleAll(part.indexes, outcome, part.hooks, MembershipOutcome::notSent, why);
    }
    return halve(part, Failure{membershipRefusalText(part.kind, code), {}});
  }
  Failure why{std::string(kUnexpectedResponse) + "The site answered " + std::to_string(reply.status) +
                  " with something other than the web service's answer.",
              replyHints(names_, text, reply.status, reply.contentType, std::nullopt)};
  why = maskedFailure(std::move(why), runSecrets_->siteText);
  const bool success = reply.status >= 200 && reply.status < 300;
  if (success || endsInsideJson(text) || (reply.status >= 500 && reply.status != 503)) {
    // A failing site may have failed after it wrote, and an answer that is not the web service's says
    // nothing of what the call did. Such a success, and a 503, would come back for every call.
    why.hints.push_back(kMembershipsLost);
    if (success || reply.status == 503) outcome.runStopped = why;
    return settleAll(part.indexes, outcome, part.hooks, MembershipOutcome::unknown, why);
  }
  outcome.runStopped = why;
  settleAll(part.indexes, outcome, part.hooks, MembershipOutcome::notSent, why);
}

// The reply of a cohort call. Its warnings name no member (measured: only a code and a message that
// spells the values), so they tell which members are at fault only when the call held one member,
// or when every warning means "already a member" (then every member is one now). A call with any
// other warning is halved down to its members: sending again is safe, each member written by the
// first call now getting "already a member", and it needs nothing beyond the function itself. Reading
// the cohort back instead (core_cohort_get_cohort_members) would need that function in the token's
// service and moodle/cohort:view, which adding members does not; and sending every member alone
// would cost some 57 ms a member against about 3.7 in calls of 100 (measured on 4.5), where such
// warnings come only when a cohort or an account went away during the run.
void MembershipClient::settleCohort(const Part& part, const FetchResult& reply) const {
  const std::string_view text = withoutBlanks(reply.text);
  const ExceptionReply exception = text.starts_with('{') ? readExceptionReply(text) : ExceptionReply{};
  if (reply.status != 200 || !text.starts_with('{') || exception.hasException) return settleReply(part, reply);
  const Result<std::vector<std::string>> codes = readCohortWarnings(text, part.indexes.size());
  if (!codes) {
    Failure why{std::string(kUnexpectedResponse) + runSecrets_->siteText.apply(codes.error().text),
                {std::string(hint::kAnsweredNotRead), kMembershipsLost}};
    return settleAll(part.indexes, part.outcome, part.hooks, MembershipOutcome::unknown, why);
  }
  const auto other =
      std::find_if(codes->begin(), codes->end(), [](const std::string& c) { return c != kAlreadyMember; });
  if (other == codes->end()) return settleAll(part.indexes, part.outcome, part.hooks, MembershipOutcome::done, {});
  halve(part, Failure{cohortWarningText(*other), {}});
}

// A call refused for a value, or a cohort call with warnings, is sent again in halves down to the
// entry at fault, which is refused with `alone`.
void MembershipClient::halve(const Part& part, const Failure& alone) const {
  if (part.indexes.size() == 1) {
    return settleAll(part.indexes, part.outcome, part.hooks, MembershipOutcome::refused, alone);
  }
  const auto half = static_cast<std::ptrdiff_t>(part.indexes.size() / 2);
  for (std::vector<std::size_t> indexes : {std::vector<std::size_t>(part.indexes.begin(), part.indexes.begin() + half),
                                           std::vector<std::size_t>(part.indexes.begin() + half, part.indexes.end())}) {
    if (part.hooks.sendApart && !part.outcome.runStopped && !part.outcome.functionStopped &&
        part.hooks.sendApart(indexes)) {
      continue;
    }
    sendPart(Part{part.kind, part.all, std::move(indexes), false, part.hooks, part.outcome});
  }
}
