#include "records/DatabaseRecords.h"

#include "records/DatabaseUri.h"

namespace tamberlow::records {

const bool kHasRecordDatabase = false;

// Without libpq at hand, the conservative reading of the text as written (DatabaseUri.h).
std::string ShownDatabase(const std::string& uri) {
    return records::MaskPassword(uri);
}

std::unique_ptr<DatabaseRecordDestination> OpenDatabaseRecords(
    const std::string& /*uri*/, const std::string& /*spoolPath*/,
    std::function<void(const std::string&)> /*say*/, std::string& error) {
    error =
        "this build keeps records in files only (configured with "
        "-DTAMBERLOW_WINDOWS_DATABASE=OFF)";
    return nullptr;
}

bool ReadDatabaseRecords(const std::string& uri, const records::RecordFilter& /*filter*/,
                         const std::function<void(records::AttemptRecord&&)>& /*onRecord*/,
                         std::string& error) {
    error = "cannot read " + ShownDatabase(uri) +
            ": this build keeps records in files only (configured with "
            "-DTAMBERLOW_WINDOWS_DATABASE=OFF)";
    return false;
}

}  // namespace tamberlow::records
