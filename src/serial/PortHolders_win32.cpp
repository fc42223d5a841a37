#include "serial/PortHolders.h"

namespace tamberlow {

// Windows keeps no table of which process holds a COM port that a program could read.
std::vector<PortHolder> FindPortHolders(const std::string& /*device*/,
                                        const std::string& /*procRoot*/) {
    return {};
}

}  // namespace tamberlow
