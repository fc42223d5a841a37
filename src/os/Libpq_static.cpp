// Libpq's functions where the program links libpq itself (Windows: the static libpq of
// scripts/windows-libs, inside the .exe): the table points at the linked functions, and there
// is nothing to load. (ProbeLibpq, which looks at library files, has no use here.)
#include "os/Libpq.h"

namespace tamberlow {

#define TAMBERLOW_LIBPQ_POINTER(name) decltype(&::name) name = &::name;
TAMBERLOW_LIBPQ_FUNCTIONS(TAMBERLOW_LIBPQ_POINTER)
#undef TAMBERLOW_LIBPQ_POINTER

}  // namespace tamberlow

namespace tamberlow::os {

bool LoadLibpq(std::string& /*error*/) {
    return true;
}

}  // namespace tamberlow::os
