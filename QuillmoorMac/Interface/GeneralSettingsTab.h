#pragma once

#include "QuillmoorMac/Interface/SettingsPage.h"

class QCheckBox;
class QComboBox;
class WorkspaceModel;

// The General tab: the default describe options and automatic describe, read from and written
// to the workspace model (which stores them).
class GeneralSettingsTab : public SettingsPage {
    Q_OBJECT
public:
    static constexpr int pickerWidth = 290;

    explicit GeneralSettingsTab(WorkspaceModel* model, QWidget* parent = nullptr);

    void refresh();

    QComboBox* lengthPicker() const { return length; }
    QComboBox* imageTypePicker() const { return imageType; }
    QComboBox* textInImagesPicker() const { return textInImages; }
    QComboBox* tonePicker() const { return tone; }
    QCheckBox* autoDescribeToggle() const { return autoDescribe; }

private:
    WorkspaceModel* model;
    QComboBox* length;
    QComboBox* imageType;
    QComboBox* textInImages;
    QComboBox* tone;
    QCheckBox* autoDescribe;
};
