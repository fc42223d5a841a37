/*
 * Reports one adapter with a fixed COM number and points that number at the virtual board's
 * pseudo-terminal. PortPath() and SampleFile() are empty until Start() succeeds.
 */
#include "app/DemoMode.h"

#include <string>

#include <QFile>

#include "serial/PortName.h"

namespace tamberlow {
namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusNoDevice = 2;

}  // namespace

int DemoAdapterLibrary::CountDevices(std::uint32_t& count) {
    count = 1;
    return kStatusOk;
}

int DemoAdapterLibrary::OpenDevice(int index, AdapterHandle& handle) {
    if (index != 0) {
        return kStatusNoDevice;
    }
    handle = &m_nToken;
    return kStatusOk;
}

int DemoAdapterLibrary::GetComPortNumber(AdapterHandle handle, std::int32_t& number) {
    if (handle != &m_nToken) {
        return kStatusNoDevice;
    }
    number = kDemoComPort;
    return kStatusOk;
}

int DemoAdapterLibrary::CloseDevice(AdapterHandle /*handle*/) {
    return kStatusOk;
}

DemoMode::~DemoMode() {
    // The alias exists only if a board was launched, so a failed Start() leaves nothing to undo.
    // This body runs before m_board is destroyed, so the alias goes first.
    if (m_board) {
        SetComPortAlias(kDemoComPort, std::string());
    }
}

bool DemoMode::Start(QString* error) {
    m_board = LaunchDemoBoard(error);
    if (!m_board) {
        return false;
    }
    SetComPortAlias(kDemoComPort, m_board->PortPath());
    m_sampleFile = DemoSampleFile();
    return true;
}

QString DemoMode::PortPath() const {
    return m_board ? QFile::decodeName(QByteArray::fromStdString(m_board->PortPath())) : QString();
}

}  // namespace tamberlow
