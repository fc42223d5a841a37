#include "ScriptedWindow.h"

#include "download/Download.h"

namespace tamberlow {

ScriptedWindow::ScriptedWindow() : m_windowThread(std::this_thread::get_id()) {}

std::string ScriptedWindow::GetText(int id) const {
    const auto found = m_texts.find(id);
    return found == m_texts.end() ? std::string() : found->second;
}

void ScriptedWindow::EnableControl(int id, bool enabled) {
    m_disabled[id] = !enabled;
    // A toolkit moves the focus on from a disabled control by itself; the core must have
    // moved it first (to the default button), so here it only goes nowhere.
    if (!enabled && m_focus == id) {
        m_focus = kIdNone;
    }
}

bool ScriptedWindow::IsControlEnabled(int id) const {
    const auto found = m_disabled.find(id);
    return found == m_disabled.end() || !found->second;
}

void ScriptedWindow::FocusControl(int id) {
    m_focus = id;
}

void ScriptedWindow::SetProgress(int percent) {
    m_progress.push_back(percent);
}

void ScriptedWindow::ShowBox(BoxKind kind, std::string_view text) {
    m_boxes.push_back(BoxSeen{kind, std::string(text), GetText(kIdPortField),
                              IsControlEnabled(kIdConnect), IsControlEnabled(kIdDisconnect),
                              m_progress.empty() ? 0 : m_progress.back(), m_focus, m_bBusy,
                              std::this_thread::get_id() == m_windowThread});
    if (m_onBox) {
        m_onBox();
    }
}

std::optional<std::string> ScriptedWindow::ChooseFlashFile(std::string_view currentPath) {
    m_chooserStarts.emplace_back(currentPath);
    return m_chooserAnswer;
}

void ScriptedWindow::SetBusy(bool busy) {
    m_bBusy = busy;
    m_busyChanges.push_back(busy);
}

void ScriptedWindow::Post(std::function<void()> call) {
    {
        const std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(call));
    }
    m_posted.notify_all();
}

bool ScriptedWindow::PumpUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        std::function<void()> call;
        {
            std::unique_lock lock(m_mutex);
            if (!m_posted.wait_until(lock, deadline, [this] { return !m_queue.empty(); })) {
                return done();
            }
            call = std::move(m_queue.front());
            m_queue.pop_front();
        }
        call();
    }
    return true;
}

std::vector<std::string> ScriptedWindow::BoxTexts() const {
    std::vector<std::string> texts;
    for (const BoxSeen& box : m_boxes) {
        texts.push_back((box.kind == BoxKind::Error ? "error: " : "plain: ") + box.text);
    }
    return texts;
}

IoResult ScriptedLink::Read(std::span<std::uint8_t> buffer) {
    if (m_nTimeouts == kDrainTimeoutMs || !m_bPending || silent) {
        return {true, 0};  // nothing stray; a silent board never answers
    }
    m_bPending = false;
    const auto rejected = rejections.find(m_nBlock);
    if (rejected != rejections.end() && m_nRejected < rejected->second) {
        ++m_nRejected;
        buffer[0] = 0x00;
        return {true, 1};
    }
    ++m_nBlock;
    m_nRejected = 0;
    buffer[0] = kReplyAccepted;
    return {true, 1};
}

IoResult ScriptedLink::Write(std::span<const std::uint8_t> data) {
    {
        std::unique_lock lock(m_mutex);
        if (m_bHold) {
            m_bHeld = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_bHold; });
        }
    }
    writes.emplace_back(data.begin(), data.end());
    m_bPending = true;
    return {true, data.size()};
}

bool ScriptedLink::WaitUntilHeld() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_bHeld; });
}

void ScriptedLink::Release() {
    {
        const std::lock_guard lock(m_mutex);
        m_bHold = false;
    }
    m_changed.notify_all();
}

}  // namespace tamberlow
