#pragma once

#include "Platform/Desktop/DesktopServices.h"

// QFileDialog in save mode, limited to one type when the workspace knows it.
class QtSavePanel : public SavePanel {
public:
    std::optional<QString> run(const Request& request) override;
};
