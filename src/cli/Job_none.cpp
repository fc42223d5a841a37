// `job` in a build without libpq (TAMBERLOW_WINDOWS_DATABASE=OFF): there is no database.
#include <cstdio>

#include "cli/Commands.h"
#include "station/ExitCode.h"

namespace tamberlow::cli {

int RunJob(const JobOptions& /*options*/) {
    std::fprintf(stderr,
                 "tamberlow-cli job: this build keeps records in files only (configured with "
                 "-DTAMBERLOW_WINDOWS_DATABASE=OFF), and a line's job lives in the database\n");
    return kExitUsage;
}

}  // namespace tamberlow::cli
