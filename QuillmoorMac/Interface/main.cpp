#include "QuillmoorMac/Interface/QuillmoorMacApp.h"

int main(int argc, char** argv)
{
    return QuillmoorMacApp::run(argc, argv);
}
