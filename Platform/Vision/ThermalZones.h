#pragma once

#include "Platform/Vision/ThermalState.h"

#include <QString>

namespace ThermalZones {

inline constexpr const char* systemRoot = "/sys/class/thermal";

// The machine's thermal state from the kernel's thermal zones under `root`: serious once a
// zone reaches one of its passive trip points, critical once it reaches a critical one,
// nominal otherwise — also when there are no zones or they cannot be read.
ThermalState currentState(const QString& root = QString::fromLatin1(systemRoot));

}
