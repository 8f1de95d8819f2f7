#pragma once

#include <chrono>
#include <string>

// A time limit as a sentence gives it: whole seconds as "10 s", anything else in milliseconds.
std::string limitText(std::chrono::milliseconds limit);
