#include "QuillmoorMac/Interface/QuillmoorMacApp.h"

#include "QuillmoorMac/Interface/SymbolIcons.h"

#include <QApplication>

namespace QuillmoorMacApp {

int run(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmoor"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLMOOR_VERSION));
    SymbolIcons::installFallbackTheme();
    return 0;
}

}  // namespace QuillmoorMacApp
