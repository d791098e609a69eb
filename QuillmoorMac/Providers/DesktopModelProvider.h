#pragma once

#include <QHashFunctions>
#include <QList>
#include <QString>

#include <optional>

// The provider the user chose; the raw value is what settings keep under "mac.modelProvider".
enum class DesktopModelProvider { automatic, mlx, ollama, system, heuristic };

QString rawValue(DesktopModelProvider provider);
// The identity of a provider is its raw value.
inline QString id(DesktopModelProvider provider) { return rawValue(provider); }
std::optional<DesktopModelProvider> desktopModelProviderFromRawValue(const QString& raw);
const QList<DesktopModelProvider>& allDesktopModelProviders();

inline size_t qHash(DesktopModelProvider provider, size_t seed = 0) noexcept
{
    return ::qHash(int(provider), seed);
}
