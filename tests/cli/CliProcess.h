// CliProcess: the real tamberlow-cli run as a child process (support/ChildProcess.h), as a
// user or a script runs it.
#pragma once

#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace tamberlow::test {

// True in the sanitizer build (the asan preset): its runtime reserves terabytes of address
// space for its shadow memory, keeps freed memory in quarantine and opens files of its own at
// start, so a limit on the address space or on open files, or a tight memory bound, does not
// apply to the programs it builds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

using CliOptions = ProcessOptions;
using CliResult = ProcessResult;

inline std::vector<std::string> CliCommand(const std::vector<std::string>& args) {
    std::vector<std::string> command = {TAMBERLOW_CLI_PATH};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// tamberlow-cli with `args`, started and left running.
class CliProcess : public ChildProcess {
public:
    explicit CliProcess(const std::vector<std::string>& args, const CliOptions& options = {})
        : ChildProcess(CliCommand(args), options) {}
};

// Runs tamberlow-cli with `args` to its end.
inline CliResult RunCli(const std::vector<std::string>& args, const CliOptions& options = {}) {
    return RunProcess(CliCommand(args), options);
}

}  // namespace tamberlow::test
