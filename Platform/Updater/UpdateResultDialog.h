#pragma once

#include "Platform/Updater/UpdateChecker.h"

#include <QMessageBox>

class UpdateFeedError;

// The updater's own windows: the answer of a check the user started, shown without blocking.
namespace UpdateResultDialog {

// Up to date, or a newer release with buttons that open its notes and its download page.
QMessageBox* showResult(const UpdateCheckResult& result, QWidget* parent = nullptr);
// The feed could not answer, and why.
QMessageBox* showFailure(const QString& reason, QWidget* parent = nullptr);

}  // namespace UpdateResultDialog
