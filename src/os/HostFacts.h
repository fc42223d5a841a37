// HostFacts: who and where, for the record: this machine's name and the login of the person
// running the program. One implementation per OS, chosen by CMake.
#pragma once

#include <string>

namespace tamberlow::os {

// The host name ("line3-station"); "" when the system does not tell.
std::string HostName();

// The login name of the user the program runs as ("kim"); "" when the system does not tell.
std::string LoginName();

}  // namespace tamberlow::os
