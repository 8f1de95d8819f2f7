/*
 * Whole seconds, zero included, print as seconds; 1500 gives "1500 ms".
 */
#include "util/duration_text.h"

std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}
