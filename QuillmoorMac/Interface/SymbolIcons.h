#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

// The one table from the symbol names the views use to icons: a freedesktop icon name where a
// standard one means the same, else an SVG drawn for this application (":/icons/<name>.svg").
namespace SymbolIcons {

struct Entry {
    const char* symbol;
    const char* themeName;    // freedesktop name, looked up in the icon theme; empty when bundled
    const char* bundledFile;  // resource path, or empty
};

// Makes sure an icon theme that has the names exists: the desktop's, else Adwaita.
void installFallbackTheme();

// Every symbol the windows use, in one place.
const QList<Entry>& table();

// The icon for a symbol name; a null icon for a name outside the table.
QIcon icon(const QString& symbol);

// The same icon, recoloured in one colour (symbols drawn "in the secondary style" or "in green").
QIcon tinted(const QString& symbol, const QColor& color, int size = 32);

}  // namespace SymbolIcons
