// The process entry: command line, logging, runtime and role dispatch.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control_plane/local/local.hpp"
#include "core/error.hpp"

namespace ostrel {

inline constexpr const char* kProgramName = "ostrel";
inline constexpr const char* kVersion = "0.8.0";

// The parsed command line: no subcommand (the role comes from the
// environment), or `dev` with its options.
struct Cli {
  std::optional<control_plane::local::DevOptions> dev;
};

// What parsing the command line decided: run, or end with output and a status.
struct CliExit {
  int status;          // 0 for help and version, 2 for an invalid command line
  std::string output;  // for standard output (status 0) or standard error
};

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

// `"value"` with backslash escapes for quotes, backslashes and control characters.
std::string quoted_literal(std::string_view value);

// The process role chosen from OSTREL_PROCESS_ROLE (unset: "host").
Result<std::string> process_role();

// The whole process: returns the exit status.
int main(int argc, char** argv);

}  // namespace ostrel
