#pragma once

// How hot the machine runs, from cool to about to shut down.
enum class ThermalState {
    nominal,
    fair,
    serious,
    critical,
};
