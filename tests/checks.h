#pragma once
// Checks shared by the end-to-end tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

// Every line of standard error is the panic line, a hint, or the indented rest of one of them, and
// holds no control character: nothing a site sends can start a line or steer a terminal.
inline void expectCleanStandardError(const std::string& err) {
  std::size_t start = 0;
  for (std::size_t end = err.find('\n'); end != std::string::npos; end = err.find('\n', start)) {
    const std::string_view line = std::string_view(err).substr(start, end - start);
    const bool prefixed = (start == 0 && line.starts_with("panic: ")) || (start > 0 && line.starts_with("hint: ")) ||
                          (start > 0 && line.starts_with("      "));
    EXPECT_TRUE(prefixed) << "line " << start << ": " << line.substr(0, 200);
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto byte = static_cast<unsigned char>(line[i]);
      const bool c1 = byte == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xA0;
      ASSERT_FALSE(byte < 0x20 || byte == 0x7F || c1) << "control byte " << int(byte) << " in: " << line.substr(0, 200);
    }
    start = end + 1;
  }
  EXPECT_EQ(start, err.size()) << "standard error does not end with a line end";
}
