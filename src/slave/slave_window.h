// SlaveWindow: the slave's desktop window, a thin view over SlaveController. It shows the
// settings as fields, the hub's masters in a picker, the symbol mapping as an editable table,
// the copy book as a table, a status line and the two-tab log console; buttons forward to the
// controller. Widgets that tests touch carry an objectName. GUI thread only.
#pragma once

#include "slave/slave_controller.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace kestrune {
class LogConsole;
}

namespace kestrune::slave {

class SlaveWindow : public QWidget {
    Q_OBJECT
  public:
    explicit SlaveWindow(SlaveOptions options, QWidget* parent = nullptr);

    SlaveController& controller() { return *controller_; }
    // Puts the controller's configuration and mapping into the fields.
    void refresh_fields();
    // Reads the fields into a configuration; the problem in words when one does not parse.
    std::optional<SlaveConfig> read_fields(std::string* problem = nullptr) const;

    // Button handlers.
    void start_clicked();
    void stop_clicked();
    void save_mapping_clicked();
    void add_mapping_row();

    void refresh_copies();
    void refresh_masters();
    void refresh_status();

  private:
    std::unique_ptr<SlaveController> controller_;
    QLineEdit* terminal_ = nullptr;
    QLineEdit* hub_host_ = nullptr;
    QLineEdit* hub_port_ = nullptr;
    QLineEdit* hub_key_ = nullptr;
    QComboBox* master_ = nullptr;
    QLineEdit* multiplier_ = nullptr;
    QLineEdit* magic_ = nullptr;
    QLineEdit* prefix_ = nullptr;
    QLineEdit* suffix_ = nullptr;
    QCheckBox* execution_ = nullptr;
    QCheckBox* use_min_ = nullptr;
    QTableWidget* mapping_ = nullptr;
    QTableWidget* copies_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    LogConsole* console_ = nullptr;
};

}  // namespace kestrune::slave
