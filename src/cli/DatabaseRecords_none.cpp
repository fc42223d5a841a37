/*
 * Takes the place of the database read where there is none: it fails with a message and leaves the
 * records untouched.
 */
#include "cli/DatabaseRecords.h"

#include "station/DatabaseUri.h"

namespace tamberlow::cli {

const bool kHasRecordDatabase = false;

bool ReadDatabaseRecords(const std::string& uri, const station::RecordFilter& /*filter*/,
                         std::vector<station::AttemptRecord>& /*records*/, std::string& error) {
    // The password is masked before the URI enters the message.
    error = "cannot read " + station::MaskPassword(uri) +
            ": this build keeps records in files only (PostgreSQL is read on Linux)";
    return false;
}

}  // namespace tamberlow::cli
