// No demo on Windows: the virtual board needs a POSIX pseudo-terminal, so main() offers no
// `demo` command there and never calls RunDemo.
#include "cli/Commands.h"
#include "station/ExitCode.h"

namespace tamberlow::cli {

const bool kHasDemo = false;

int RunDemo(const std::string& /*file*/) {
    return kExitUsage;
}

}  // namespace tamberlow::cli
