/*
 * Asks Windows for the DNS host name and the current user's login, and turns both from UTF-16 into
 * UTF-8; a failed query gives an empty string.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "os/HostFacts.h"

namespace tamberlow::os {
namespace {

std::string Utf8(const wchar_t* wide, DWORD length) {
    // The first call only measures; a result of 0 leaves the text empty.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0,
                                          nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text.data(), bytes, nullptr,
                        nullptr);
    return text;
}

}  // namespace

std::string HostName() {
    wchar_t name[256];
    DWORD length = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length)) {
        return {};
    }
    return Utf8(name, length);
}

std::string LoginName() {
    wchar_t name[257];
    DWORD length = 257;  // counts the terminating null on return
    if (!GetUserNameW(name, &length) || length == 0) {
        return {};
    }
    // Unlike the host name's length, this one includes the null: "kim" comes back as 4, and 3 are
    // converted.
    return Utf8(name, length - 1);
}

}  // namespace tamberlow::os
