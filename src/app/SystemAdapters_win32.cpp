#include "serial/AdapterLibrary_win32.h"
#include "app/SystemAdapters.h"

namespace tamberlow {

// Without FTD2XX.dll the library fails every operation, and the dialog starts all the same.
std::unique_ptr<AdapterLibrary> MakeSystemAdapterLibrary() {
    return std::make_unique<Ftd2xxAdapterLibrary>();
}

}  // namespace tamberlow
