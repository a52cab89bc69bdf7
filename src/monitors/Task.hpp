#pragma once
// Running a helper program and taking its standard output.

#include <chrono>
#include <string>
#include <vector>

namespace skelv {

/// Runs the program at path with arguments (no shell, inherited environment),
/// reads its standard output to the end and returns it as text; standard
/// error is read and discarded. Returns "" when the program cannot be started,
/// when its output is not UTF-8, or when it outlives timeLimit (it is then
/// killed). Failures are logged.
std::string outputFromTask(const std::string& path, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds timeLimit = std::chrono::seconds(10));

}  // namespace skelv
