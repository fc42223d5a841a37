/*
 * Reaches the adapters through four functions of FTD2XX.dll, loaded at run time so that the
 * program also starts where the DLL is absent. The constructor stores the module and the table of
 * entry points only when all four were found; otherwise it keeps the reason in m_loadError.
 * Methods that call the DLL test the table pointer first, and hand its status on or turn a failure
 * into an empty string. A handle from OpenDevice serves GetComPortNumber until CloseDevice, while
 * serial numbers and locations are asked by index.
 */
#include "serial/AdapterLibrary_win32.h"

#include <cstdio>

#include "serial/ComPort_win32.h"

namespace tamberlow {

// The four entry points, as the library's documentation describes their arguments. Status
// values are unsigned 32-bit numbers, 0 for success.
struct Ftd2xxAdapterLibrary::Functions {
    using Status = ULONG;
    using OpenByIndex = Status(WINAPI*)(int index, PVOID* handle);
    using Close = Status(WINAPI*)(PVOID handle);
    using ListDevices = Status(WINAPI*)(PVOID countOrIndex, PVOID buffer, DWORD flags);
    using GetComPortNumber = Status(WINAPI*)(PVOID handle, LONG* number);

    OpenByIndex open = nullptr;
    Close close = nullptr;
    ListDevices list = nullptr;
    GetComPortNumber comPort = nullptr;
};

namespace {

// The constructor's error text repeats these four ordinals, so a change here needs one there.
constexpr WORD kOrdinalOpen = 1;
constexpr WORD kOrdinalClose = 2;
constexpr WORD kOrdinalListDevices = 28;
constexpr WORD kOrdinalGetComPortNumber = 80;
// The two high flags decide what the first argument of `list` means: the address of a counter, or
// an index. The low ones choose what is written to the buffer for that index.
constexpr DWORD kListNumberOnly = 0x80000000;
constexpr DWORD kListByIndex = 0x40000000;
constexpr DWORD kListSerialNumber = 0x00000001;
constexpr DWORD kListLocation = 0x00000004;

// GetProcAddress returns a generic function pointer; each entry point's own type is known
// only from the ordinal.
template <typename Function>
bool Resolve(HMODULE module, WORD ordinal, Function& function) {
    // The ordinal travels in the pointer argument where a name would go. Nothing checks it against
    // `Function`, so a wrong ordinal that exists would resolve and then be called with the wrong
    // signature.
    const FARPROC address = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(address));
    return function != nullptr;
}

// The Windows system directory (C:\Windows\System32), where alone FTD2XX.dll is loaded from.
std::string SystemDirectory() {
    wchar_t folder[MAX_PATH];
    // Success returns the length without the terminator, and a buffer too small returns the size
    // needed, so MAX_PATH or more means `folder` holds no usable path.
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return "the system directory";
    }
    // The first call only measures. As the length is passed explicitly, no terminator is counted:
    // "C:\Windows\System32" gives 19 bytes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(length), text.data(), size, nullptr,
                        nullptr);
    return text;
}

}  // namespace

Ftd2xxAdapterLibrary::Ftd2xxAdapterLibrary() {
    // The flag limits the search to the system directory, so a DLL of the same name beside the
    // program or in the current directory is not picked up.
    const HMODULE module = LoadLibraryExW(L"FTD2XX.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        // Taken before SystemDirectory() runs, whose own Windows calls could replace the last
        // error.
        const std::string reason = SystemErrorText(GetLastError());
        m_loadError = "FTD2XX.dll cannot be loaded from " + SystemDirectory() +
                      ", the only folder it is looked for in (FTDI's D2XX driver puts it "
                      "there): " + reason;
        return;
    }
    auto* functions = new Functions;
    if (!Resolve(module, kOrdinalOpen, functions->open) ||
        !Resolve(module, kOrdinalClose, functions->close) ||
        !Resolve(module, kOrdinalListDevices, functions->list) ||
        !Resolve(module, kOrdinalGetComPortNumber, functions->comPort)) {
        m_loadError = "FTD2XX.dll in " + SystemDirectory() +
                      " lacks one of ordinals 1, 2, 28 and 80 (not FTDI's D2XX library?): " +
                      SystemErrorText(GetLastError());
        // The members have not been set yet, so both resources are released here and the
        // destructor will not see them.
        delete functions;
        FreeLibrary(module);
        return;
    }
    m_hModule = module;
    m_pFunctions = functions;
}

// Adapters still open are not closed here; CloseDevice must come before, while the DLL is loaded.
Ftd2xxAdapterLibrary::~Ftd2xxAdapterLibrary() {
    delete m_pFunctions;
    if (m_hModule != nullptr) {
        FreeLibrary(static_cast<HMODULE>(m_hModule));
    }
}

bool Ftd2xxAdapterLibrary::IsLoaded() const {
    return m_pFunctions != nullptr;
}

const std::string& Ftd2xxAdapterLibrary::LoadError() const {
    return m_loadError;
}

int Ftd2xxAdapterLibrary::CountDevices(std::uint32_t& count) {
    count = 0;
    if (m_pFunctions == nullptr) {
        return kLibraryMissing;
    }
    DWORD devices = 0;
    const auto status = m_pFunctions->list(&devices, nullptr, kListNumberOnly);
    count = devices;
    return static_cast<int>(status);
}

std::string Ftd2xxAdapterLibrary::SerialNumber(int index) {
    if (m_pFunctions == nullptr || index < 0) {
        return {};
    }
    // The library writes at most 16 characters and their end; the rest is room to spare.
    char serial[64] = {};
    // The index itself is passed as the pointer's value, widened first to pointer size: index 1
    // becomes address 1, which is not to be dereferenced.
    const auto status = m_pFunctions->list(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(index)),
                                           serial, kListByIndex | kListSerialNumber);
    if (status != 0) {
        return {};
    }
    serial[sizeof serial - 1] = '\0';
    return serial;
}

std::string Ftd2xxAdapterLibrary::Location(int index) {
    if (m_pFunctions == nullptr || index < 0) {
        return {};
    }
    DWORD location = 0;
    const auto status = m_pFunctions->list(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(index)),
                                           &location, kListByIndex | kListLocation);
    if (status != 0 || location == 0) {
        return {};
    }
    // The longest result, "0xFFFFFFFF", takes 10 characters and a terminator, so 16 are enough;
    // 8497 gives "0x2131".
    char text[16];
    std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(location));
    return text;
}

int Ftd2xxAdapterLibrary::OpenDevice(int index, AdapterHandle& handle) {
    if (m_pFunctions == nullptr) {
        return kLibraryMissing;
    }
    PVOID device = nullptr;
    const auto status = m_pFunctions->open(index, &device);
    handle = device;
    return static_cast<int>(status);
}

int Ftd2xxAdapterLibrary::GetComPortNumber(AdapterHandle handle, std::int32_t& number) {
    if (m_pFunctions == nullptr) {
        return kLibraryMissing;
    }
    // Whatever the library writes is passed on, whatever the status, as if it wrote into
    // `number` itself.
    LONG value = number;
    // `value` starts as the caller's number, so a call that writes nothing hands it back: the -1
    // set by a rescan survives and is reported as no number.
    const auto status = m_pFunctions->comPort(handle, &value);
    number = value;
    return static_cast<int>(status);
}

int Ftd2xxAdapterLibrary::CloseDevice(AdapterHandle handle) {
    if (m_pFunctions == nullptr) {
        return kLibraryMissing;
    }
    return static_cast<int>(m_pFunctions->close(handle));
}

std::string Ftd2xxAdapterLibrary::Source() const {
    return "through FTD2XX.dll";
}

std::string Ftd2xxAdapterLibrary::Unavailable() const {
    // Both failing paths of the constructor fill m_loadError, so an empty answer means that the
    // DLL is loaded.
    return IsLoaded() ? std::string() : m_loadError;
}

// Without FTD2XX.dll the library fails every operation, and the program runs all the same.
std::unique_ptr<AdapterLibrary> MakeSystemAdapterLibrary(const std::string& /*sysfsRoot*/) {
    return std::make_unique<Ftd2xxAdapterLibrary>();
}

}  // namespace tamberlow
