// The port field's text read as a number, as a table.
#pragma once

#include <QObject>

namespace tamberlow {

class PortNumberTextTest : public QObject {
    Q_OBJECT

private slots:
    void readsLikeScanfUnsigned_data();
    void readsLikeScanfUnsigned();
    void fieldIsCutBeforeReading_data();
    void fieldIsCutBeforeReading();
};

}  // namespace tamberlow
