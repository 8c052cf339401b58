#pragma once
// The QR sheet: one picture of a host list's QR pages at a time, with its caption, paging, the
// names that fit on no page, and saving or copying the picture on show. Main thread.

#include "Ostrel/App/Actions.h"
#include "OstrelTransfer/HostQr.h"

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace ostrel::app {

class QrDialog : public QWidget {
public:
    QrDialog(std::string title, std::vector<transfer::HostQrBitmap> images, std::vector<int64_t> counts,
             std::vector<std::string> left, std::function<void()> close, QWidget* parent = nullptr);

    static std::shared_ptr<SheetContent> sheet(std::string title, std::vector<transfer::HostQrBitmap> images,
                                               std::vector<int64_t> counts, std::vector<std::string> left,
                                               std::function<void()> close);
    // The picture as Qt holds it (BGRA bytes read as 32-bit 0xffRRGGBB words).
    static QImage toImage(const transfer::HostQrBitmap& picture);

    int page() const { return m_page; }
    int pages() const { return static_cast<int>(m_images.size()); }
    const std::string& note() const { return m_note; }
    void showPage(int page);
    void save();
    void copyPicture();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();

    std::string m_title;
    std::vector<transfer::HostQrBitmap> m_images;
    std::vector<int64_t> m_counts;
    std::vector<std::string> m_left;
    std::function<void()> m_close;
    int m_page = 0;
    std::string m_note;
};

} // namespace ostrel::app
