// CliProcess: the real tamberlow-cli run as a child process (support/ChildProcess.h), as a
// user or a script runs it.
#pragma once

#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace tamberlow::test {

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
