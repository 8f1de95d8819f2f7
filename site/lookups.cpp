/*
 * Builds web-service calls as form text, sends each through the transport and turns the reply into
 * records or a classed failure. The public look-ups and the two makers only compose parameters and
 * say where the list sits, which member is the name and how many records are acceptable; `call`
 * does the rest. It sorts transport failures, site refusals and lists apart, and passes lists to
 * readSiteRecords. That runs a streaming JSON handler which follows the bracket depth to tell
 * records from whatever is nested in them, and stops at the first breach of the expected shape.
 */
#include "site/lookups.h"

#include "site/fetch_failure.h"
#include "site/http/url.h"
#include "site/query.h"
#include "site/reply.h"
#include "site/reply_json.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <utility>

namespace {

using rapidjson::SizeType;

// The records read here nest a few levels (a course's format options, a cohort's custom fields);
// anything deeper is no such reply.
constexpr std::size_t kDeepest = 16;

// The most records one look-up may list. A course short name names one course, a course holds some
// hundreds of groups at most; a site's cohorts are listed whole, and even a large site has some tens
// of thousands.
constexpr std::size_t kMostCoursesListed = 16;
constexpr std::size_t kMostGroupsListed = 100000;
constexpr std::size_t kMostCohortsListed = 1000000;
constexpr std::size_t kMostCategoriesListed = 16;

// Reads a list of records, keeping of each its id, name and idnumber, without building the document.
class SiteRecordReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SiteRecordReader> {
 public:
  // The list's bracket opens at depth 0 in a bare reply and at depth 1 in a wrapped one; its
  // records open one deeper and their members are read two deeper. For {"courses":[{"id":5}]} that
  // is 1, 2 and 3. The two names are kept as views, so their text must outlive the reader.
  SiteRecordReader(std::string_view wrapped, std::string_view nameKey, std::size_t most)
      : wrapped_(wrapped), nameKey_(nameKey), most_(most), listDepth_(wrapped.empty() ? 0 : 1) {}

  std::vector<SiteRecord> records;
  std::string fault;

  bool Null() { return scalar(Value::null, {}); }
  bool Bool(bool) { return scalar(Value::other, {}); }
  // RapidJSON calls this only under kParseNumbersAsStringsFlag. Without that flag numbers would go
  // to the base handler's defaults, and no record would ever get an id.
  bool RawNumber(const char* text, SizeType length, bool) { return scalar(Value::number, {text, length}); }
  bool String(const char* text, SizeType length, bool) {
    if (holdsLoneSurrogate(std::string_view(text, length))) return shape("The reply is not valid JSON.");
    return scalar(Value::string, {text, length});
  }
  bool StartObject() {
    // The wrapping object is only stepped into here; which of its members is the list is settled
    // in Key.
    if (depth_ == 0 && !wrapped_.empty()) {
      ++depth_;
      return true;
    }
    if (depth_ == 0) return shape("The reply is an object, not a list.");
    if (inList() && depth_ == listDepth_ + 1) {
      // Checked as a record opens, before anything of it is stored: with a limit of 16, the 17th
      // object ends the parse.
      if (records.size() == most_) return shape("The reply lists more records than any such list holds.");
      current_ = Current{};
    }
    // Only the members that are kept must be plain values. An object under another member is
    // walked through and ignored.
    if (inList() && depth_ == listDepth_ + 2 && member_ != Member::other) {
      return shape("A record of the reply holds an object where a value is.");
    }
    member_ = Member::other;
    return ++depth_ <= kDeepest || shape("The reply nests too deep.");
  }
  bool Key(const char* text, SizeType length, bool) {
    const std::string_view name(text, length);
    if (holdsLoneSurrogate(name)) return shape("The reply is not valid JSON.");
    // `atList_` holds for one member of the wrapping object: the next key at this depth sets it
    // anew, so an array under a different member is not taken for the list.
    if (depth_ == 1 && !wrapped_.empty()) {
      atList_ = name == wrapped_;
      if (atList_ && listSeen_) return shape("The reply names its list twice.");
      return true;
    }
    member_ = Member::other;
    // Keys of nested objects do not count: {"id":3,"extra":{"id":9}} keeps 3.
    if (!inList() || depth_ != listDepth_ + 2) return true;
    bool* named = nullptr;
    if (name == "id") {
      member_ = Member::id;
      named = &current_.idNamed;
    } else if (name == nameKey_) {
      member_ = Member::name;
      named = &current_.nameNamed;
    } else if (name == "idnumber") {
      member_ = Member::idnumber;
      named = &current_.idnumberNamed;
    }
    // A repeated member would otherwise overwrite the first value unnoticed. The flags are needed
    // beside the values because a name given as null leaves the same empty string as one not
    // given.
    if (named != nullptr && *named) return shape("A record of the reply names its " + std::string(name) + " twice.");
    if (named != nullptr) *named = true;
    return true;
  }
  bool EndObject(SizeType) {
    // Lowered first, so that the comparison below uses the depth at which this object opened; only
    // a record of the list itself matches, not an object inside one.
    --depth_;
    if (inList() && depth_ == listDepth_ + 1) {
      // Catches a record that never named its id; an id with a bad value has already stopped the
      // parse in `scalar`.
      if (!current_.id) return shape("A record of the reply has no usable id.");
      if (!ids_.insert(*current_.id).second) return shape("The reply gives one id to two records.");
      records.push_back({*current_.id, std::move(current_.name), std::move(current_.idnumber)});
    }
    member_ = Member::other;
    return true;
  }
  bool StartArray() {
    // In a wrapped reply an array at this depth is the list only while the member named `wrapped_`
    // is being read. Arrays of its other members fall through and are merely counted in the depth.
    if (depth_ == listDepth_ && (wrapped_.empty() || atList_)) {
      if (listSeen_) return shape("The reply names its list twice.");
      listSeen_ = true;
      inList_ = true;
    } else if (depth_ == 0) {
      return shape("The reply is a list, not an object.");
    } else if (inList() && depth_ == listDepth_ + 1) {
      return shape("The list holds a list, not a record.");
    }
    if (inList() && depth_ == listDepth_ + 2 && member_ != Member::other) {
      return shape("A record of the reply holds a list where a value is.");
    }
    member_ = Member::other;
    return ++depth_ <= kDeepest || shape("The reply nests too deep.");
  }
  bool EndArray(SizeType) {
    // Arrays inside records close at a greater depth, so only the list's own bracket ends it. What
    // follows in the wrapping object is then read without being taken for records.
    if (--depth_ == listDepth_ && inList_) inList_ = false;
    member_ = Member::other;
    return true;
  }
  bool listSeen() const { return listSeen_; }

 private:
  // Which member of a record the next value belongs to; `other` marks values that are passed over.
  enum class Member { other, id, name, idnumber };
  enum class Value { null, number, string, other };
  // The record being read. It is replaced as each record opens, so nothing carries over from the
  // one before.
  struct Current {
    std::optional<std::int64_t> id;
    std::string name, idnumber;
    bool idNamed = false, nameNamed = false, idnumberNamed = false;
  };

  bool inList() const { return inList_; }
  // Takes every value that is neither object nor array. What it means hangs on the depth: outside
  // any bracket or directly in the list it is a fault, directly in a record it goes to the member
  // last named, and anywhere else it is dropped.
  bool scalar(Value kind, std::string_view text) {
    if (depth_ == 0) return shape("The reply is not a list.");
    if (inList() && depth_ == listDepth_ + 1) return shape("The list holds a value that is not a record.");
    if (inList() && depth_ == listDepth_ + 2) {
      if (member_ == Member::id) {
        std::int64_t id = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
        // The whole text must be one positive integer that fits 64 bits: 12 passes, while 12.0,
        // 1e3, 0, -4 and the string "12" are refused.
        if (kind != Value::number || error != std::errc() || end != text.data() + text.size() || id <= 0) {
          return shape("A record of the reply has no usable id.");
        }
        current_.id = id;
      } else if (member_ == Member::name || member_ == Member::idnumber) {
        // Null leaves the field empty. Longer text is cut to 1334 bytes, which may split a UTF-8
        // character; the cut value serves only to differ from every real name.
        if (kind != Value::string && kind != Value::null) return shape("A record's name is not text.");
        (member_ == Member::name ? current_.name : current_.idnumber) =
            std::string(text.substr(0, kLongestRecordName + 1));
      }
    }
    member_ = Member::other;
    return true;
  }
  // Notes the reason and returns false, which makes RapidJSON stop at once with a termination
  // error. readSiteRecords then reports this reason in place of a byte offset.
  bool shape(std::string why) {
    fault = std::move(why);
    return false;
  }

  std::string_view wrapped_, nameKey_;
  std::size_t most_;
  std::size_t listDepth_;  // the depth the list's bracket opens at
  // The number of brackets, of objects and arrays together, open at this moment.
  std::size_t depth_ = 0;
  bool atList_ = false;  // the wrapping object's member being read is the list's
  bool listSeen_ = false;
  bool inList_ = false;
  Member member_ = Member::other;
  Current current_;
  std::unordered_set<std::int64_t> ids_;
};

// Gives the start of an indexed form field, such as &groups[0]; the leading & joins it to what
// stands before.
std::string listParameter(std::string_view name, std::size_t index) {
  return "&" + std::string(name) + "[" + std::to_string(index) + "]";
}

// The site's words for the course-context refusals: it lets the token's user not into the course.
bool closesCourse(std::string_view errorcode) {
  return errorcode == "errorcoursecontextnotvalid" || errorcode == "requireloginerror";
}

}  // namespace

Result<std::vector<SiteRecord>> readSiteRecords(std::string_view reply, std::string_view wrapped,
                                                std::string_view nameKey, std::size_t most) {
  // RapidJSON's stream reports its end as a NUL too, so one within the reply could pass for the
  // end and hide the bytes after it.
  if (reply.find('\0') != std::string_view::npos) return fail("The reply holds a NUL byte.");
  SiteRecordReader reader(wrapped, nameKey, most);
  rapidjson::MemoryStream stream(reply.data(), reply.size());
  rapidjson::Reader json;
  const rapidjson::ParseResult result = json.Parse<kReplyParseFlags>(stream, reader);
  if (!result) {
    // A fault set by the handler says more than the parser's own error, so it goes first. The
    // offset counts from zero, hence the one added.
    if (!reader.fault.empty()) return fail(reader.fault);
    return fail("The reply is not valid JSON (byte " + std::to_string(result.Offset() + 1) + ").");
  }
  // Reached only for a wrapped reply whose object lacks the member or holds something other than
  // an array there; a bare reply that parses has had its list.
  if (!reader.listSeen()) return fail("The reply holds no list of " + std::string(wrapped) + ".");
  // The move is spelled out because a member of a local object is not moved from implicitly on
  // return.
  return std::move(reader.records);
}

// Members are initialised in the order the class declares them, not the order written here.
// `target_` reads `token_` and `names_`, so it must stay declared after both.
LookupClient::LookupClient(SiteSettings settings, Transport& transport, std::shared_ptr<const SecretMasks> masks,
                           std::shared_ptr<RunEndpoint> endpoint)
    : token_(std::move(settings.token)),
      masks_(std::move(masks)),
      runEndpoint_(std::move(endpoint)),
      names_(settings.names),
      transport_(&transport),
      target_(serviceTarget(std::move(settings.baseUrl), token_, names_)) {
  // A client given no masks still hides its own token in the failures it reports.
  if (!masks_) masks_ = std::make_shared<const SecretMasks>(std::vector<std::string>{token_});
}

// Sends one call and sorts its outcome. `parameters` is appended as it stands, so it must be empty
// or start with &, with its values already encoded.
LookupResult<std::vector<SiteRecord>> LookupClient::call(const std::string& function, const std::string& parameters,
                                                         std::string_view wrapped, std::string_view nameKey,
                                                         std::size_t most) const {
  // Every failure leaves through here: the function's name is put in front, then the text and each
  // hint are masked as a whole, whatever they were assembled from.
  const auto failed = [&](LookupFault fault, Failure why, std::string errorcode = {}) {
    why.text = "The call " + function + " " + why.text;
    why.text = masks_->ownText.apply(why.text);
    for (std::string& hint : why.hints) hint = masks_->ownText.apply(hint);
    return std::unexpected(LookupFailure{fault, std::move(why), std::move(errorcode)});
  };
  if (target_.unusable) return failed(LookupFault::notSent, *target_.unusable);
  const std::string form = "wstoken=" + token_ + "&wsfunction=" + function + "&moodlewsrestformat=json" + parameters;
  FetchOutcome reply = fetchCall(*transport_, target_, runEndpoint_.get(), form);
  if (!reply) {
    FetchError error = std::move(reply.error());
    // These two fields carry text received from the other side, so they are masked before
    // fetchFailure can build its message from them.
    error.contentType = masks_->siteText.apply(error.contentType);
    error.refusedTarget = masks_->siteText.apply(error.refusedTarget);
    // Only a request that may have been acted on counts as unanswered. If nothing left, or each
    // request met just a redirect, repeating the call cannot make a group or cohort twice.
    const LookupFault fault = error.reach == Reach::mayHaveReached ? LookupFault::unanswered : LookupFault::notSent;
    Failure why = fetchFailure(error, names_, target_.plainHttp);
    why.text = "failed: " + why.text;
    return failed(fault, std::move(why));
  }
  const std::string_view text = reply->text;
  // A wrapped list opens with a brace as well, so an object is first tried as an exception and
  // goes to the record reader only if it is none. Testing the first byte works because the
  // transport has trimmed the body.
  const ExceptionReply exception = text.starts_with('{') ? readExceptionReply(text) : ExceptionReply{};
  if (reply->status == 200 && !exception.hasException && (text.starts_with('[') || text.starts_with('{'))) {
    Result<std::vector<SiteRecord>> records = readSiteRecords(text, wrapped, nameKey, most);
    if (records) return std::move(*records);
    return failed(LookupFault::unreadable,
                  Failure{"got an answer that is not its list: " + masks_->siteText.apply(records.error().text), {}});
  }
  // The HTTP status plays no part here: an exception object is treated as a refusal under any
  // status.
  if (const std::optional<SiteError> error = siteError(exception)) {
    std::string message = exceptionMessage(text, exception);
    message = message.empty() ? std::string("without a message") : masks_->siteText.apply(message);
    // Cut first, then masked; the comparisons below and the caller both see this masked form.
    std::string code = masks_->siteText.apply(error->errorcode.substr(0, kLongestMember));
    Failure why{"was refused: " + message + (code.empty() ? "" : " (" + code + ")"), {}};
    if (code == "accessexception" || code == "invalidtoken" || code == "servicenotavailable") {
      why.hints.push_back("The token's service needs the function " + function +
                          " (Site administration > Server > Web services > External services, \"Functions\").");
    }
    const LookupFault fault = closesCourse(code) ? LookupFault::courseClosed : LookupFault::refused;
    return failed(fault, std::move(why), std::move(code));
  }
  return failed(LookupFault::unreadable,
                Failure{"got an answer that is not its list (HTTP " + std::to_string(reply->status) + ")", {}});
}

// The reply is an object with the list under "courses", and a record's name is its "shortname"
// member.
LookupResult<std::vector<SiteRecord>> LookupClient::coursesByShortname(std::string_view shortname) const {
  return call(std::string(kCoursesFunction), "&field=shortname&value=" + queryEncode(shortname), "courses", "shortname",
              kMostCoursesListed);
}

// The reply is the list itself, hence the empty `wrapped`. The id is a plain number and needs no
// encoding.
LookupResult<std::vector<SiteRecord>> LookupClient::courseGroups(std::int64_t courseId) const {
  return call(std::string(kCourseGroupsFunction), "&courseid=" + std::to_string(courseId), "", "name",
              kMostGroupsListed);
}

LookupResult<std::vector<SiteRecord>> LookupClient::cohorts() const {
  return call(std::string(kCohortsFunction), "", "", "name", kMostCohortsListed);
}

// Sends a single criterion, so the value is matched against either the id or the idnumber, never
// both.
LookupResult<std::vector<SiteRecord>> LookupClient::categories(CategoryKey key, std::string_view value) const {
  return call(std::string(kCategoriesFunction),
              std::string("&criteria[0][key]=") + (key == CategoryKey::id ? "id" : "idnumber") +
                  "&criteria[0][value]=" + queryEncode(value),
              "", "name", kMostCategoriesListed);
}

// Numbers the fields by position: names A and B in course 7 give groups[0] with courseid 7 and
// name A, then groups[1] with courseid 7 and name B. More records back than names sent makes the
// answer unreadable, but fewer pass, so a caller that needs one for each name must compare.
LookupResult<std::vector<SiteRecord>> LookupClient::createGroups(std::int64_t courseId,
                                                                 std::span<const std::string> names) const {
  std::string parameters;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string at = listParameter("groups", i);
    parameters.append(at).append("[courseid]=").append(std::to_string(courseId));
    parameters.append(at).append("[name]=").append(queryEncode(names[i]));
    parameters.append(at).append("[description]=");
  }
  return call(std::string(kCreateGroupsFunction), parameters, "", "name", names.size());
}

// Each idnumber is sent twice, as the cohort's name and as its idnumber, so a record that comes
// back can be matched by either. As with groups, the reply may list at most as many records as
// were asked for, and a shorter list is not a failure.
LookupResult<std::vector<SiteRecord>> LookupClient::createCohorts(std::span<const std::string> idnumbers) const {
  std::string parameters;
  for (std::size_t i = 0; i < idnumbers.size(); ++i) {
    const std::string at = listParameter("cohorts", i);
    parameters.append(at).append("[categorytype][type]=system");
    parameters.append(at).append("[categorytype][value]=");
    parameters.append(at).append("[name]=").append(queryEncode(idnumbers[i]));
    parameters.append(at).append("[idnumber]=").append(queryEncode(idnumbers[i]));
    parameters.append(at).append("[description]=");
  }
  return call(std::string(kCreateCohortsFunction), parameters, "", "name", idnumbers.size());
}
