// Reading an accounts file: never crashes, hands the sink no cell longer than kLongestCell and no record
// of more than one cell beyond kMostColumns (that one says there are more), so its memory is bounded
// whatever the file; numbers the records 1, 2, 3, ...; names the row of every fault; reads the same
// records from a descriptor that gives the file in pieces of any size as from the text whole; and never
// shows a password in a fault.
//
// The first byte's low bit puts a password column in front of every line (a value no other cell of the
// file holds, so that any fault showing it shows the password); its next three bits choose the size of
// the pieces the descriptor gives, and the two after them the file's format: UTF-8 with commas, or a
// character set made UTF-8 as it is read (where a piece may cut a character), with another delimiter.
// The rest is the file; in UTF-16LE it is taken as it is, without the password column.
#include "bulk/accounts.h"
#include "util/utf8.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kPassword = "\xC3\xA6Pw#7q-s3cr\xC3\xB8";
constexpr std::size_t kPieceSizes[] = {65536, 1, 2, 3, 7, 100, 4096, 65535};
const CsvFormat kFormats[] = {{',', "UTF-8"}, {';', "WINDOWS-1252"}, {'\t', "ISO-8859-1"}, {',', "UTF-16LE"}};

// What a reading gave: a digest of each record, and its end.
struct Reading {
  std::vector<std::size_t> records;
  std::optional<std::string> fault;
  // Whether the password is in a cell of another column (or the header cannot say which column it is in).
  bool passwordElsewhere = false;
  std::size_t rows = 0;
};

std::size_t digest(const std::vector<std::string>& cells) {
  std::string joined;
  for (const std::string& cell : cells) joined += std::to_string(cell.size()) + ':' + cell;
  return std::hash<std::string>{}(joined);
}

// The sink's side of every reading: the bounds and the numbering, and where the password is. Text made
// UTF-8 from another set is UTF-8 but for the bytes that stand for what was no text.
RecordSink checkingSink(Reading& reading, const CsvFormat& format) {
  const bool converted = !namesUtf8(format.charset);
  return [&reading, converted](std::size_t row, std::vector<std::string>& cells) {
    if (row != reading.rows + 1) std::abort();
    reading.rows = row;
    if (cells.size() > kMostColumns + 1) std::abort();
    for (const std::string& cell : cells) {
      if (cell.size() > kLongestCell) std::abort();
      if (!converted) continue;
      std::string text = cell;
      std::erase(text, kNotText);
      if (!isUtf8(text)) std::abort();
    }
    reading.records.push_back(digest(cells));
    return true;
  };
}

// A fault of the reading names the row it is on: the one after the last record given.
void checkReadFault(const Result<void>& read, const Reading& reading) {
  if (read) return;
  const std::string& text = read.error().text;
  const std::string row = "row " + std::to_string(reading.rows + 1) + ": ";
  if (!text.starts_with(row)) std::abort();
}

Reading readText(std::string_view text, const CsvFormat& format, std::string_view secret) {
  Reading reading;
  const RecordSink check = checkingSink(reading, format);
  std::optional<std::vector<bool>> passwordColumns;
  const Result<void> read = readCsvText(
      text,
      [&](std::size_t row, std::vector<std::string>& cells) {
        std::vector<bool> password(cells.size(), false);
        if (row == 1) {
          std::vector<RowFault> faults;
          if (const auto columns = readHeader(cells, faults)) {
            for (std::size_t i = 0; i < columns->size(); ++i)
              password[i] = (*columns)[i].kind == AccountColumn::Kind::password;
            passwordColumns = password;
          }
        } else if (passwordColumns && passwordColumns->size() == cells.size()) {
          password = *passwordColumns;
        }
        for (std::size_t i = 0; i < cells.size(); ++i) {
          if (!password[i] && cells[i].find(secret) != std::string::npos) reading.passwordElsewhere = true;
        }
        return check(row, cells);
      },
      format);
  checkReadFault(read, reading);
  if (!read) reading.fault = read.error().text;
  return reading;
}

// The same text through a socket whose every read gives one piece of `piece` bytes at most.
Reading readInPieces(std::string_view text, std::size_t piece, const CsvFormat& format) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  std::thread writer([&] {
    for (std::size_t at = 0; at < text.size(); at += piece) {
      const std::string_view part = text.substr(at, piece);
      if (send(ends[1], part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size())) break;
    }
    shutdown(ends[1], SHUT_WR);
  });
  Reading reading;
  const Result<void> read = readCsv(ends[0], checkingSink(reading, format), format);
  shutdown(ends[0], SHUT_RDWR);
  writer.join();
  close(ends[0]);
  close(ends[1]);
  checkReadFault(read, reading);
  if (!read) reading.fault = read.error().text;
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const CsvFormat& format = kFormats[(mode >> 4) % std::size(kFormats)];
  const bool withPassword = (mode & 1) && format.charset != "UTF-16LE";
  // The password as the reading gives it: its bytes in the file's character set, made UTF-8.
  std::string password;
  if (namesUtf8(format.charset)) {
    password = kPassword;
  } else if (std::optional<ToUtf8> toUtf8 = ToUtf8::open(format.charset); !toUtf8) {
    std::abort();
  } else {
    toUtf8->convert(kPassword, true, [&](std::string_view part) {
      password.append(part);
      return true;
    });
  }
  std::string text;
  if (withPassword) {
    // Each line of the file gets a first cell: "password" on the first, the password on the others.
    text = std::string("password") + format.delimiter;
    for (char c : body) {
      text += c;
      if (c == '\n') text += std::string(kPassword) + format.delimiter;
    }
  } else {
    text = body;
  }

  const Reading whole = readText(text, format, password);
  const Reading pieces = readInPieces(text, kPieceSizes[(mode >> 1) % std::size(kPieceSizes)], format);
  if (pieces.records != whole.records || pieces.fault != whole.fault) std::abort();

  // The whole check and the reading of accounts, from a file.
  const int fd = memfd_create("accounts", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Result<AccountsInput> input = AccountsInput::open(path, 2, -1, format);
  if (!input) std::abort();
  const bool secretKnown = withPassword && !whole.passwordElsewhere;
  std::size_t faults = 0, lastRow = 0;
  const CheckReport report = checkAccounts(*input, [&](const RowFault& fault) {
    ++faults;
    if (secretKnown && fault.text.find(password) != std::string::npos) std::abort();
    if (fault.row > whole.rows) std::abort();
    // A fault of a row comes with that row, in order; one of the whole file names its row itself.
    if (fault.row != 0 && fault.row < lastRow) std::abort();
    if (fault.row != 0) lastRow = fault.row;
    if (fault.row == 0 && !fault.text.starts_with("row ") && !fault.text.starts_with("the accounts file is empty"))
      std::abort();
  });
  if (report.faults != faults) std::abort();
  if (report.faults == 0) {
    if (whole.rows == 0 || report.accounts != whole.rows - 1) std::abort();
    std::size_t accounts = 0, previous = 1;
    const Result<void> read = readAccounts(*input, report, [&](std::size_t row, AccountDetails& account) {
      if (row != previous + 1) std::abort();
      previous = row;
      ++accounts;
      if (account.username.empty() || account.email.find('@') == std::string::npos) std::abort();
      return true;
    });
    if (!read || accounts != report.accounts) std::abort();
  }
  close(fd);
  return 0;
}
