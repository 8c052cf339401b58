#pragma once
// The pairing sheet: the steps to follow while waiting for the phone, and, once a phone has
// asked, its name and the pairing number with Allow and Cancel. It follows the pairing model;
// when it goes away and the root state shows no sheet any more, the model's pairing session
// ends. Main thread.

#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace ostrel::app {

class AppState;
class DialogFrame;
class PhoneUI;

class PairPhoneDialog : public QWidget {
public:
    static constexpr int Width = 480;

    PairPhoneDialog(std::weak_ptr<AppState> app, std::shared_ptr<PhoneUI> ui, QWidget* parent = nullptr);
    ~PairPhoneDialog() override;

    // The first line of the request layout for a phone's name and info.
    static QString wants(const std::string& phoneName, const std::string& phoneInfo);
    static QString steps(const std::string& computerName);

private:
    void rebuild();

    std::weak_ptr<AppState> m_app;
    std::shared_ptr<PhoneUI> m_ui;
    QWidget* m_frame = nullptr;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::vector<uint64_t> m_observers;
    std::optional<uint64_t> m_sheetObserver;
};

} // namespace ostrel::app
