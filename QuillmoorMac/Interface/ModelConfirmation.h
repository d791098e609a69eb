#pragma once

#include "QuillmoorMac/Providers/MLXCatalogModel.h"

#include <QString>

#include <optional>

class WorkspaceModel;

// The model download, removal or pull waiting for the user's yes: the one alert of the
// settings window is built from it.
class ModelConfirmation {
public:
    enum class Case { downloadMLX, removeMLX, pullOllama };

    static ModelConfirmation downloadMLX(MLXCatalogModel model);
    static ModelConfirmation removeMLX(MLXCatalogModel model);
    static ModelConfirmation pullOllama();

    Case kind() const { return caseValue; }
    // The captured catalog model; none for an Ollama pull.
    const std::optional<MLXCatalogModel>& model() const { return catalogModel; }
    // "download-<id>", "remove-<id>" or "pull-ollama".
    QString id() const;

    QString title() const;
    QString message() const;
    QString primaryButtonText() const;
    bool isDestructive() const { return caseValue == Case::removeMLX; }
    // Starts the confirmed operation on the workspace model, with the captured model.
    void perform(WorkspaceModel& workspace) const;

private:
    ModelConfirmation(Case kind, std::optional<MLXCatalogModel> model) : caseValue(kind), catalogModel(std::move(model))
    {
    }

    Case caseValue;
    std::optional<MLXCatalogModel> catalogModel;
};
