#include "bulk/accounts.h"

#include "site/fields.h"
#include "site/http/text.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

#include <csv.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>

namespace {

constexpr std::size_t kReadBlock = std::size_t{64} << 10;
// Standard input is held whole only when it is read twice; a larger file is given by its path.
constexpr std::size_t kLargestHeldInput = std::size_t{256} << 20;

// The parser's cell buffer may grow a little past the longest cell allowed, and no further: a refusal
// makes it report that it ran out of memory, which is reported as a cell too long. How much room it
// needs for a cell depends on whether the cell is quoted, so the length itself is checked as each cell
// ends.
constexpr std::size_t kCellRoom = kLongestCell + 16;
void* boundedRealloc(void* block, std::size_t size) {
  if (size > kCellRoom) return nullptr;
  return std::realloc(block, size);
}

// Every byte of a cell is kept: RFC 4180 counts blanks as part of the value.
int noSpace(unsigned char) { return 0; }

// One reading of records: the file's text made UTF-8, the parser, the cells of the record being read,
// and the sink.
class CsvReading {
 public:
  CsvReading(const RecordSink& sink, const CsvFormat& format) : sink_(sink), charset_(charsetShown(format)) {
    csv_init(&parser_, CSV_STRICT | CSV_STRICT_FINI);
    csv_set_delim(&parser_, static_cast<unsigned char>(format.delimiter));
    csv_set_space_func(&parser_, noSpace);
    csv_set_realloc_func(&parser_, boundedRealloc);
    if (namesUtf8(format.charset)) return;
    toUtf8_ = ToUtf8::open(format.charset);
    if (!toUtf8_) fault_ = "no character set named " + format.charset + " is known to iconv";
  }
  ~CsvReading() { csv_free(&parser_); }
  CsvReading(const CsvReading&) = delete;
  CsvReading& operator=(const CsvReading&) = delete;

  // Parses `bytes`; false when the reading is over (stopped by the sink, or a fault). A pipe may give
  // the byte order mark over several reads: the first bytes wait until they are known to be one or not.
  bool feed(std::string_view bytes) {
    if (!fault_.empty()) return false;
    if (!first_) return decode(bytes, false);
    head_.append(bytes);
    if (head_.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(head_)) return true;
    return takeHead(false);
  }

  Result<void> finish() {
    if (!fault_.empty()) return fail(fault_);
    const bool going = first_ ? takeHead(true) : decode({}, true);
    if (!fault_.empty()) return fail(fault_);
    if (stopped_ || !going) return {};
    if (csv_fini(&parser_, onCell, onRecord, this) != 0) return fail(parserFault());
    if (!fault_.empty()) return fail(fault_);
    return {};
  }

 private:
  bool parse(std::string_view bytes) {
    const std::size_t used = csv_parse(&parser_, bytes.data(), bytes.size(), onCell, onRecord, this);
    if (!fault_.empty() || stopped_) return false;
    if (used != bytes.size()) {
      fault_ = parserFault();
      return false;
    }
    return true;
  }

  // UTF-8's byte order mark is passed over in UTF-8 text. In front of text of another character set
  // it says the text is UTF-8 after all (a spreadsheet's "CSV UTF-8"): read as that set, it would
  // make a header no column is named by.
  bool takeHead(bool last) {
    first_ = false;
    const std::string head = std::move(head_);
    std::string_view start = head;
    if (start.starts_with(kByteOrderMark)) {
      if (toUtf8_) {
        fault_ = "row 1: the file starts with UTF-8's byte order mark: its text is UTF-8, not " + charset_;
        return false;
      }
      start.remove_prefix(kByteOrderMark.size());
    }
    return decode(start, last);
  }

  // The bytes of the file as UTF-8, to the parser. The byte order mark of a Unicode character set
  // (UTF-16's, UTF-32's) is U+FEFF once converted: it is passed over, as UTF-8's is.
  bool decode(std::string_view bytes, bool last) {
    if (!toUtf8_) return parse(bytes);
    return toUtf8_->convert(bytes, last, [this](std::string_view text) {
      if (!textBegun_) {
        textBegun_ = true;
        if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
      }
      return parse(text);
    });
  }

  static void onCell(void* cell, std::size_t length, void* self) {
    auto* reading = static_cast<CsvReading*>(self);
    if (reading->stopped_) return;
    if (length > kLongestCell) {
      reading->fault_ = reading->tooLong();
      reading->stopped_ = true;
      return;
    }
    // A record with more cells than any header may have is counted, not kept.
    if (reading->cells_.size() <= kMostColumns) reading->cells_.emplace_back(static_cast<const char*>(cell), length);
  }
  static void onRecord(int, void* self) {
    auto* reading = static_cast<CsvReading*>(self);
    if (reading->stopped_) return;
    ++reading->row_;
    if (!reading->sink_(reading->row_, reading->cells_)) reading->stopped_ = true;
    reading->cells_.clear();
  }
  std::string tooLong() const {
    return "row " + std::to_string(row_ + 1) + ": a cell is longer than " + std::to_string(kLongestCell >> 10) +
           " KiB: no account field comes near that; is this the accounts file?";
  }
  std::string parserFault() {
    const std::size_t row = row_ + 1;
    if (csv_error(&parser_) == CSV_ENOMEM) return tooLong();
    return "row " + std::to_string(row) +
           ": not CSV: a quote inside a cell that does not start with one, text after a closing quote, or a quote "
           "never closed (a quote inside a quoted cell is written twice: \"\")";
  }

  csv_parser parser_{};
  const RecordSink& sink_;
  const std::string charset_;
  std::optional<ToUtf8> toUtf8_;  // none: the file is UTF-8 already
  std::vector<std::string> cells_;
  std::size_t row_ = 0;
  bool first_ = true;
  std::string head_;  // the first bytes, while they may be the start of a byte order mark
  bool textBegun_ = false;
  bool stopped_ = false;
  std::string fault_;
};

// Waits until `fd` has something to read, or a signal waits on `interruptFd` (it is not taken: the
// run takes it). False: a signal.
bool readable(int fd, int interruptFd) {
  for (;;) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {interruptFd, POLLIN, 0}};
    const int ready = poll(watched, interruptFd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;  // the read says what is wrong
    if (interruptFd >= 0 && (watched[1].revents & POLLIN) != 0) return false;
    if (watched[0].revents != 0) return true;
  }
}

// Reads `fd` in blocks, each handed to `block`; false from it stops. A regular file is read from its
// start by position (it may be read again); anything else as it comes, each wait bounded by a signal
// on `interruptFd`. Fails with the system's reason, or when a signal came (`interrupted` set).
Result<void> readBlocks(int fd, const std::function<bool(std::string_view)>& block, int interruptFd,
                        bool& interrupted) {
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  std::string buffer(kReadBlock, '\0');
  for (off_t at = 0;;) {
    // A FIFO whose writer has not come yet reads as its end: it is waited for first, as is a pipe
    // whose writer is slow.
    if (!regular && !readable(fd, interruptFd)) {
      interrupted = true;
      return fail("the accounts were not read to their end: a signal stopped the run");
    }
    const ssize_t got =
        regular ? ::pread(fd, buffer.data(), buffer.size(), at) : ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return fail(std::string("cannot read the accounts file: ") + std::strerror(errno));
    at += got;
    if (got == 0 || !block(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return {};
  }
}

// Makes reads of `fd` return at once when nothing is there, so that each wait can watch for signals.
void readWithoutWaiting(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A record's digest: its cells, each with its length, so that no two records share one by accident.
std::uint64_t digestOf(const std::vector<std::string>& cells) {
  std::uint64_t hash = 14695981039346656037ULL;
  const auto add = [&](std::string_view bytes) {
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  };
  for (const std::string& cell : cells) {
    const std::string length = std::to_string(cell.size()) + ":";
    add(length);
    add(cell);
  }
  return hash;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });
  return out;
}

bool holdsControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < ' ' || byte == 0x7F;
  });
}

struct BasicColumn {
  std::string_view name;
  AccountColumn::Kind kind;
};
constexpr BasicColumn kBasicColumns[] = {
    {"username", AccountColumn::Kind::username},   {"email", AccountColumn::Kind::email},
    {"firstname", AccountColumn::Kind::firstname}, {"lastname", AccountColumn::Kind::lastname},
    {"password", AccountColumn::Kind::password},   {"suspended", AccountColumn::Kind::suspended},
};
constexpr std::size_t kRequiredColumns = 4;  // the first four of kBasicColumns

constexpr std::pair<std::string_view, MembershipField> kMembershipFields[] = {
    {"course", MembershipField::course},
    {"role", MembershipField::role},
    {"type", MembershipField::type},
    {"enrolperiod", MembershipField::enrolperiod},
    {"enrolstatus", MembershipField::enrolstatus},
    {"enroltimestart", MembershipField::enroltimestart},
    {"group", MembershipField::group},
    {"cohort", MembershipField::cohort},
    {"sysrole", MembershipField::sysrole},
    {"category", MembershipField::category},
    {"categoryrole", MembershipField::categoryrole},
};

// The membership column `name` (lower case) names, as course1: a field and a whole number from 1,
// written without a leading zero (course01 would be read as another column than course1).
std::optional<std::pair<MembershipField, std::size_t>> membershipColumn(std::string_view name) {
  const std::size_t digits = name.find_first_of("0123456789");
  if (digits == std::string_view::npos || digits == 0) return std::nullopt;
  const std::string_view number = name.substr(digits);
  if (number.find_first_not_of("0123456789") != std::string_view::npos || number[0] == '0' || number.size() > 6) {
    return std::nullopt;
  }
  const auto* known = std::find_if(std::begin(kMembershipFields), std::end(kMembershipFields),
                                   [&](const auto& field) { return field.first == name.substr(0, digits); });
  if (known == std::end(kMembershipFields)) return std::nullopt;
  return std::pair{known->second, static_cast<std::size_t>(std::stoul(std::string(number)))};
}

bool hasMembership(const std::vector<AccountColumn>& columns, MembershipField field, std::size_t number) {
  return std::any_of(columns.begin(), columns.end(), [&](const AccountColumn& column) {
    return column.kind == AccountColumn::Kind::membership && column.membership == field && column.number == number;
  });
}

// The membership columns that go with another of the same N, and why.
struct MembershipNeed {
  MembershipField field, needs;
  std::string_view why;
};
constexpr MembershipNeed kMembershipNeeds[] = {
    {MembershipField::role, MembershipField::course, "the role is the one the account takes in that course"},
    {MembershipField::type, MembershipField::course, "the type is the role the account takes in that course"},
    {MembershipField::enrolperiod, MembershipField::course, "it is the length of the enrolment in that course"},
    {MembershipField::enrolstatus, MembershipField::course, "it is the status of the enrolment in that course"},
    {MembershipField::enroltimestart, MembershipField::course, "it is the start of the enrolment in that course"},
    {MembershipField::group, MembershipField::course, "a group is one of that course's"},
    {MembershipField::categoryrole, MembershipField::category, "the role is given in that category"},
    {MembershipField::category, MembershipField::categoryrole, "it names the role given in the category"},
};

// The faults of membership columns without the column they go with.
void checkMembershipColumns(const std::vector<AccountColumn>& columns, const std::function<void(std::string)>& fault) {
  for (const AccountColumn& column : columns) {
    if (column.kind != AccountColumn::Kind::membership) continue;
    for (const MembershipNeed& need : kMembershipNeeds) {
      if (need.field != column.membership || hasMembership(columns, need.needs, column.number)) continue;
      fault("column " + column.name + " needs a column " + cellColumn(need.needs, column.number) + ": " +
            std::string(need.why));
    }
  }
}

// Why `name`, one of `columns` of the header, is no column.
std::string columnFault(std::string_view name, std::size_t columns) {
  // A file of another delimiter than it is read with (a spreadsheet's semicolons) is one column wide.
  constexpr std::pair<char, std::string_view> kDelimiters[] = {
      {';', "semicolons"}, {'\t', "tabs"}, {',', "commas"}, {':', "colons"}};
  for (const auto& [delimiter, plural] : kDelimiters) {
    if (columns == 1 && name.find(delimiter) != std::string_view::npos) {
      return "the header is one column, " + std::string(name) + ": are its cells separated by " + std::string(plural) +
             "? The file is read with another delimiter";
    }
  }
  return "column " + std::string(name) +
         " is no account field; the fields are username, email, firstname, lastname, "
         "password, suspended, " +
         fieldNameList(", ") + " and " + std::string(kProfileFieldPrefix) +
         "SHORTNAME, and the columns of memberships are courseN, roleN, typeN, enrolperiodN, enrolstatusN, "
         "enroltimestartN, groupN, cohortN, sysroleN, categoryN and categoryroleN (N a number from 1)";
}

}  // namespace

std::string_view membershipFieldName(MembershipField field) {
  for (const auto& [name, known] : kMembershipFields) {
    if (known == field) return name;
  }
  return {};
}

std::string cellColumn(MembershipField field, std::size_t number) {
  return std::string(membershipFieldName(field)) + std::to_string(number);
}

const MembershipCell* findCell(const MembershipCells& cells, MembershipField field, std::size_t number) {
  const auto at = std::find_if(cells.begin(), cells.end(), [&](const MembershipCell& cell) {
    return cell.field == field && cell.number == number;
  });
  return at == cells.end() ? nullptr : &*at;
}

std::string charsetShown(const CsvFormat& format) {
  return namesUtf8(format.charset) ? std::string("UTF-8") : format.charset;
}

Result<void> readCsvText(std::string_view text, const RecordSink& sink, const CsvFormat& format) {
  CsvReading reading(sink, format);
  while (!text.empty()) {
    const std::size_t size = std::min(text.size(), kReadBlock);
    if (!reading.feed(text.substr(0, size))) break;
    text.remove_prefix(size);
  }
  return reading.finish();
}

Result<void> readCsv(int fd, const RecordSink& sink, const CsvFormat& format) {
  CsvReading reading(sink, format);
  bool interrupted = false;
  if (Result<void> read = readBlocks(
          fd, [&](std::string_view block) { return reading.feed(block); }, -1, interrupted);
      !read) {
    return read;
  }
  return reading.finish();
}

Result<AccountsInput> AccountsInput::open(const std::string& path, int passes, int interruptFd, CsvFormat format) {
  // Before anything is read: standard input is read here, and cannot be read again.
  if (!namesUtf8(format.charset) && !ToUtf8::open(format.charset)) {
    return fail("no character set named " + format.charset + " is known to iconv");
  }
  AccountsInput input;
  input.path_ = path;
  input.interruptFd_ = interruptFd;
  input.format_ = std::move(format);
  int fd = 0;
  if (path != "-") {
    // Not blocked on a FIFO that has no writer yet: every wait for input watches for signals instead.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail("cannot open the accounts file " + path + ": " + std::strerror(errno));
    input.fd_ = std::shared_ptr<const int>(new int(fd), [](const int* held) {
      close(*held);
      delete held;
    });
  } else {
    readWithoutWaiting(0);
  }
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (regular || passes < 2) return input;
  std::string held;
  bool tooLarge = false;
  Result<void> read = readBlocks(
      fd,
      [&](std::string_view block) {
        if (held.size() + block.size() > kLargestHeldInput) return !(tooLarge = true);
        held.append(block);
        return true;
      },
      interruptFd, *input.interrupted_);
  // Interrupted: given back as it is, for the caller to see interrupted() and send nothing.
  if (!read && *input.interrupted_) return input;
  if (!read) return std::unexpected(read.error());
  if (tooLarge) {
    return fail((path == "-" ? std::string("the accounts on standard input are over ")
                             : "the accounts of " + path + ", which can be read only once, are over ") +
                std::to_string(kLargestHeldInput >> 20) +
                " MiB: give a regular file's path instead, so that it "
                "is read as it goes");
  }
  input.held_ = std::move(held);
  input.fd_.reset();
  return input;
}

Result<void> AccountsInput::read(const RecordSink& sink) const {
  *interrupted_ = false;
  if (held_) return readCsvText(*held_, sink, format_);
  CsvReading reading(sink, format_);
  const int fd = fd_ ? *fd_ : 0;
  if (Result<void> read = readBlocks(
          fd, [&](std::string_view block) { return reading.feed(block); }, interruptFd_, *interrupted_);
      !read) {
    return read;
  }
  return reading.finish();
}

std::optional<std::vector<AccountColumn>> readHeader(const std::vector<std::string>& names,
                                                     std::vector<RowFault>& faults) {
  const std::size_t before = faults.size();
  const auto fault = [&](std::string text) { faults.push_back({1, std::move(text)}); };
  if (names.size() > kMostColumns) {
    fault("the header has more than " + std::to_string(kMostColumns) + " columns: is this the accounts file?");
    return std::nullopt;
  }
  std::vector<AccountColumn> columns;
  std::array<bool, kRequiredColumns> present{};
  for (const std::string& given : names) {
    if (!isUtf8(given) || holdsControl(given)) {
      // A tab is a control character, and the delimiter of a file exported as text.
      const bool tabs = names.size() == 1 && isUtf8(given) && given.find('\t') != std::string::npos;
      fault(tabs ? columnFault(given, 1) : "column " + std::to_string(columns.size() + 1) + ": its name is not text");
      columns.push_back({});
      continue;
    }
    const std::string name(trimSpace(given));
    const std::string standard = lower(name);
    AccountColumn column;
    const auto basic = std::find_if(std::begin(kBasicColumns), std::end(kBasicColumns),
                                    [&](const BasicColumn& c) { return c.name == standard; });
    if (name.empty()) {
      fault("column " + std::to_string(columns.size() + 1) + " has no name");
    } else if (basic != std::end(kBasicColumns)) {
      column = {basic->kind, std::string(basic->name)};
      const auto rank = static_cast<std::size_t>(basic - std::begin(kBasicColumns));
      if (rank < kRequiredColumns) present[rank] = true;
    } else if (std::find(kFieldNames.begin(), kFieldNames.end(), standard) != kFieldNames.end()) {
      column = {AccountColumn::Kind::field, standard};
    } else if (standard.starts_with(kProfileFieldPrefix) && name.size() > kProfileFieldPrefix.size()) {
      // A custom profile field's short name is the site's, as it was written there.
      column = {AccountColumn::Kind::profileField, name.substr(kProfileFieldPrefix.size())};
    } else if (const auto membership = membershipColumn(standard)) {
      column = {AccountColumn::Kind::membership, standard, membership->first, membership->second};
    } else {
      fault(columnFault(name, names.size()));
    }
    const bool twice = !column.name.empty() && std::any_of(columns.begin(), columns.end(), [&](const AccountColumn& c) {
      return c.kind == column.kind && c.name == column.name;
    });
    if (twice) fault("column " + name + " is given twice");
    columns.push_back(std::move(column));
  }
  for (std::size_t i = 0; i < kRequiredColumns; ++i) {
    if (!present[i])
      fault("the header has no column " + std::string(kBasicColumns[i].name) + ", which every account needs");
  }
  checkMembershipColumns(columns, fault);
  if (faults.size() != before) return std::nullopt;
  return columns;
}

namespace {

// The faults of a row's values as an account: a required value that is empty, an e-mail address the
// site refuses, a user name it refuses, a value the account's fields refuse or that is too long.
void checkAccountValues(const AccountDetails& account, const std::function<void(std::string)>& fault) {
  for (const auto& [value, name] :
       {std::pair{&account.username, "username"}, std::pair{&account.email, "email"},
        std::pair{&account.firstName, "firstname"}, std::pair{&account.lastName, "lastname"}}) {
    if (trimSpace(*value).empty()) fault(std::string(name) + " is empty, and every account needs one");
  }
  if (!account.email.empty() && account.email.find('@') == std::string::npos) {
    fault("the e-mail address has no @");
  } else if (const std::string malformed = addressFault(account.email); !malformed.empty()) {
    fault(malformed + ": the site refuses it");
  }
  if (holdsControl(account.username)) {
    fault("the user name holds a control character or a line end");
  } else if (usernameHoldsBlank(account.username)) {
    fault("the user name " + account.username + " holds a blank: the site refuses it");
  } else if (lower(account.username) != account.username) {
    fault("the user name " + account.username + " has capital letters: the site takes user names in lower case only");
  }
  // The columns' names were checked with the header: only the values can be at fault.
  if (const Result<void> checked = checkFieldValues(account.extra); !checked) {
    fault(checked.error().text);
  } else if (const Result<void> fits = checkLengths(account); !fits) {
    fault(fits.error().text);
  }
}

// Row `row` as an account, or its faults appended to `faults`: a cell count other than the header's,
// a required value that is empty, an e-mail address without "@", a user name with capital letters or
// control characters, text that is not UTF-8 (made from the file's `charset`: what is not UTF-8 was
// no text of it), a value the account's fields refuse. Empty optional values are left out of the
// account.
std::optional<AccountDetails> rowAccount(const std::vector<AccountColumn>& columns, std::vector<std::string>& cells,
                                         std::size_t row, std::string_view charset, std::vector<RowFault>& faults,
                                         MembershipCells& memberships) {
  memberships.clear();
  const std::size_t before = faults.size();
  const auto fault = [&](std::string text) { faults.push_back({row, std::move(text)}); };
  if (cells.size() != columns.size()) {
    fault(std::string(cells.size() > kMostColumns ? "more than " + std::to_string(kMostColumns)
                                                  : std::to_string(cells.size())) +
          " cells where the header has " + std::to_string(columns.size()));
    return std::nullopt;
  }
  AccountDetails account;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const AccountColumn& column = columns[i];
    std::string& cell = cells[i];
    if (!isUtf8(cell)) {
      fault("column " + (column.kind == AccountColumn::Kind::profileField ? std::string(kProfileFieldPrefix) : "") +
            column.name + " is not " + std::string(charset) + " text");
      continue;
    }
    switch (column.kind) {
      case AccountColumn::Kind::username:
        account.username = std::move(cell);
        break;
      case AccountColumn::Kind::email:
        account.email = std::move(cell);
        break;
      case AccountColumn::Kind::firstname:
        account.firstName = std::move(cell);
        break;
      case AccountColumn::Kind::lastname:
        account.lastName = std::move(cell);
        break;
      case AccountColumn::Kind::password:
        account.password = std::move(cell);
        break;
      case AccountColumn::Kind::suspended:
        // As the site's own upload of users takes it; an empty cell leaves the account as the site has it.
        if (cell == "0" || cell == "1") {
          account.suspended = cell == "1";
        } else if (!cell.empty()) {
          fault("column suspended takes 0 or 1 (or nothing)");
        }
        break;
      case AccountColumn::Kind::field:
        if (!cell.empty()) account.extra.fields.push_back({column.name, std::move(cell)});
        break;
      case AccountColumn::Kind::profileField:
        if (!cell.empty()) account.extra.customFields.push_back({column.name, std::move(cell)});
        break;
      case AccountColumn::Kind::membership:
        trimSpaceInPlace(cell);
        if (!cell.empty()) memberships.push_back({column.membership, column.number, std::move(cell)});
        break;
    }
  }
  if (faults.size() != before) return std::nullopt;
  checkAccountValues(account, fault);
  if (faults.size() != before) return std::nullopt;
  return account;
}

// The form fields of one account's columns: one each, two for a profile field (its type and value),
// and one more for a password the site generates.
std::size_t columnFormFields(const std::vector<AccountColumn>& columns) {
  std::size_t fields = 1;
  for (const AccountColumn& column : columns) {
    if (column.kind == AccountColumn::Kind::membership) continue;  // never part of the creation
    fields += column.kind == AccountColumn::Kind::profileField ? 2 : 1;
  }
  return fields;
}

bool hasColumn(const std::vector<AccountColumn>& columns, AccountColumn::Kind kind, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(),
                     [&](const AccountColumn& column) { return column.kind == kind && column.name == name; });
}

// Why `value`, a default in `list`, could not be a cell of the file.
std::optional<AccountDefaults::Fault> defaultFault(FieldList list, const NamedValue& value) {
  if (!isUtf8(value.name) || holdsControl(value.name)) return AccountDefaults::Fault{list, "", "its name is not text"};
  if (!isUtf8(value.value)) return AccountDefaults::Fault{list, value.name, "its value is not UTF-8 text"};
  if (list != FieldList::fields) return std::nullopt;
  // The same check as the cells of the file's columns get.
  if (const Result<void> checked =
          checkFieldValues(AccountFields{.fields = {value}, .customFields = {}, .preferences = {}});
      !checked) {
    return AccountDefaults::Fault{list, value.name, checked.error().text};
  }
  return std::nullopt;
}

}  // namespace

std::expected<AccountDefaults, AccountDefaults::Fault> AccountDefaults::make(AccountFields extra,
                                                                             PasswordChoice passwordChoice) {
  for (const auto& [list, values] :
       {std::pair{FieldList::fields, &extra.fields}, std::pair{FieldList::customFields, &extra.customFields},
        std::pair{FieldList::preferences, &extra.preferences}}) {
    for (const NamedValue& value : *values) {
      if (std::optional<Fault> fault = defaultFault(list, value)) return std::unexpected(std::move(*fault));
    }
  }
  AccountDefaults defaults;
  defaults.extra_ = std::move(extra);
  defaults.passwordChoice_ = passwordChoice;
  return defaults;
}

void AccountDefaults::fill(AccountDetails& account) const {
  const auto add = [](const std::vector<NamedValue>& defaults, std::vector<NamedValue>& values) {
    const auto given = static_cast<std::ptrdiff_t>(values.size());
    for (const NamedValue& value : defaults) {
      if (std::none_of(values.begin(), values.begin() + given,
                       [&](const NamedValue& v) { return v.name == value.name; }))
        values.push_back(value);
    }
  };
  add(extra_.fields, account.extra.fields);
  add(extra_.customFields, account.extra.customFields);
  add(extra_.preferences, account.extra.preferences);
  if (account.password.empty()) account.passwordChoice = passwordChoice_;
}

std::size_t AccountDefaults::formFieldsBeyond(const std::vector<AccountColumn>& columns) const {
  std::size_t fields = 2 * extra_.preferences.size();
  for (const NamedValue& field : extra_.fields)
    fields += hasColumn(columns, AccountColumn::Kind::field, field.name) ? 0 : 1;
  for (const NamedValue& field : extra_.customFields)
    fields += hasColumn(columns, AccountColumn::Kind::profileField, field.name) ? 0 : 2;
  return fields;
}

bool AccountDefaults::empty() const {
  return extra_.fields.empty() && extra_.customFields.empty() && extra_.preferences.empty() &&
         passwordChoice_ == PasswordChoice::automatic;
}

std::string_view NameSet::nameAt(const Slot& slot) const {
  const char* start = names_.data() + slot.offset - 1;
  return std::string_view(start, std::strlen(start));
}

void NameSet::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.offset == 0) continue;
    std::size_t at = std::hash<std::string_view>{}(nameAt(slot)) & mask;
    while (slots_[at].offset != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

std::optional<std::size_t> NameSet::insert(std::string_view name, std::size_t row) {
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = std::hash<std::string_view>{}(name)&mask;
  for (; slots_[at].offset != 0; at = (at + 1) & mask) {
    if (nameAt(slots_[at]) == name) return slots_[at].row;
  }
  slots_[at] = Slot{static_cast<std::uint32_t>(names_.size() + 1), static_cast<std::uint32_t>(row)};
  names_.append(name);
  names_.push_back('\0');
  ++count_;
  return std::nullopt;
}

CheckReport checkAccounts(const AccountsInput& input, const AccountDefaults& defaults,
                          const MembershipCheck& memberships, const std::function<void(const RowFault&)>& fault,
                          const std::function<bool()>& stop) {
  CheckReport report;
  report.defaults = defaults;
  const std::string charset = charsetShown(input.format());
  std::optional<std::vector<AccountColumn>> columns;
  NameSet usernames;
  // Each password once: a file often gives one to every row, and a million copies would outweigh the rest.
  std::unordered_set<std::string> passwords;
  std::vector<RowFault> faults;
  MembershipCells cellsOfMemberships;
  bool headerRead = false;
  const auto flush = [&] {
    for (const RowFault& f : faults) fault(f);
    report.faults += faults.size();
    faults.clear();
  };
  Result<void> read = input.read([&](std::size_t row, std::vector<std::string>& cells) {
    report.digests.push_back(digestOf(cells));
    if (!headerRead) {
      headerRead = true;
      columns = readHeader(cells, faults);
      flush();
      if (columns) {
        report.columns = columns->size();
        report.formFields = columnFormFields(*columns) + defaults.formFieldsBeyond(*columns);
      }
      return columns.has_value();
    }
    if (++report.accounts % 4096 == 0 && stop()) return false;
    const std::optional<AccountDetails> account = rowAccount(*columns, cells, row, charset, faults, cellsOfMemberships);
    // Checked whatever the account's own cells hold, so that a row's faults are told all at once.
    if (!cellsOfMemberships.empty()) {
      ++report.withMemberships;
      if (memberships) memberships(row, cellsOfMemberships, faults);
    }
    if (account) {
      if (!account->password.empty() && passwords.insert(account->password).second) {
        report.passwords.push_back(account->password);
      }
      if (const std::optional<std::size_t> earlier = usernames.insert(account->username, row)) {
        faults.push_back({row, "the user name " + account->username + " is also on row " + std::to_string(*earlier)});
      }
    }
    flush();
    return true;
  });
  if (!read && input.interrupted()) {
    report.interrupted = true;
  } else if (!read) {
    fault(RowFault{0, read.error().text});
    ++report.faults;
  } else if (!headerRead) {
    fault(RowFault{0, "the accounts file is empty: it needs a header row naming the fields, then one row per account"});
    ++report.faults;
  }
  return report;
}

Result<void> readAccounts(const AccountsInput& input, const CheckReport& checked,
                          const std::function<bool(std::size_t row, AccountDetails&)>& sink) {
  return readAccounts(input, checked,
                      [&](std::size_t row, AccountDetails& account, MembershipCells&) { return sink(row, account); });
}

Result<void> readAccounts(const AccountsInput& input, const CheckReport& checked, const MemberSink& sink) {
  MembershipCells memberships;
  std::optional<std::vector<AccountColumn>> columns;
  std::vector<RowFault> faults;
  std::optional<Failure> changed;
  std::size_t records = 0;
  const std::string charset = charsetShown(input.format());
  const auto changedAt = [&](std::size_t row, const std::string& what) {
    changed = Failure{"the accounts file changed since it was checked: row " + std::to_string(row) + " " + what +
                          ": it and the rows after it were not sent",
                      {}};
    return false;
  };
  Result<void> read = input.read([&](std::size_t row, std::vector<std::string>& cells) {
    if (records >= checked.digests.size()) return changedAt(row, "was not there");
    if (digestOf(cells) != checked.digests[records++]) return changedAt(row, "is not the row checked");
    if (!columns) {
      columns = readHeader(cells, faults);
    } else if (std::optional<AccountDetails> account = rowAccount(*columns, cells, row, charset, faults, memberships)) {
      checked.defaults.fill(*account);
      return sink(row, *account, memberships);
    }
    return faults.empty() || changedAt(row, "is not the row checked");
  });
  if (!read) return read;
  if (changed) return std::unexpected(*changed);
  if (records < checked.digests.size()) {
    return fail("the accounts file changed since it was checked: it ends at row " + std::to_string(records) +
                ", not at row " + std::to_string(checked.digests.size()));
  }
  return {};
}
