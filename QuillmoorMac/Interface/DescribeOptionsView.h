#pragma once

#include "QuillmoorMac/Interface/DisclosureSection.h"
#include "QuillmoorMac/Workspace/DescribeJob.h"

class QComboBox;
class WorkspaceModel;

// The options of the next description, changed in place: length or destination (one shared
// preset), image type, text copying and tone. Every choice is written straight to the model,
// which stores it, and every model change is shown here.
class DescribeOptionsView : public DisclosureSection {
    Q_OBJECT
public:
    DescribeOptionsView(WorkspaceModel* model, DescribeJobPointer job, QWidget* parent = nullptr);

    QComboBox* lengthPicker() const { return length; }
    QComboBox* destinationPicker() const { return destination; }
    QComboBox* imageTypePicker() const { return imageType; }
    QComboBox* textInImagePicker() const { return textInImage; }
    QComboBox* tonePicker() const { return tone; }

    // Picks a destination as the user does: index 0 is "No specific platform".
    void chooseDestination(int index);

private:
    void refresh();

    WorkspaceModel* model;
    DescribeJobPointer job;
    QComboBox* length;
    QComboBox* destination;
    QComboBox* imageType;
    QComboBox* textInImage;
    QComboBox* tone;
};
